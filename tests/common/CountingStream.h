// A read-only stream over bytes in memory that counts what is read from it.
// It may be longer than its bytes: the rest reads as zeros without being
// stored, so packages of 2 GiB and more cost nothing. Unbuffered by default:
// stdio then fetches exactly the bytes the caller asks for (one at a time, so
// give large streams a buffer), and nothing is read ahead.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace inkflash::test {

class CountingStream {
  public:
    explicit CountingStream(std::vector<unsigned char> bytes, int64_t length = -1,
                            bool seekable = true, size_t buffer = 0)
        : m_bytes(std::move(bytes)),
          m_length(length < 0 ? static_cast<int64_t>(m_bytes.size()) : length) {
        cookie_io_functions_t io = {};
        io.read = &CountingStream::Read;
        if (seekable) io.seek = &CountingStream::Seek;
        m_stream = fopencookie(this, "r", io);
        if (buffer == 0) {
            setvbuf(m_stream, nullptr, _IONBF, 0);
        } else {
            setvbuf(m_stream, nullptr, _IOFBF, buffer);
        }
    }
    ~CountingStream() { fclose(m_stream); }
    CountingStream(const CountingStream&) = delete;
    CountingStream& operator=(const CountingStream&) = delete;

    FILE* stream() const { return m_stream; }
    int64_t bytesRead() const { return m_bytesRead; }
    int64_t position() const { return m_position; }

  private:
    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<CountingStream*>(cookie);
        const int64_t left = self->m_length - self->m_position;
        const int64_t want = static_cast<int64_t>(size);
        const int64_t n = left <= 0 ? 0 : (want < left ? want : left);
        const auto stored = static_cast<int64_t>(self->m_bytes.size());
        const int64_t fromBytes =
            std::max<int64_t>(0, std::min<int64_t>(n, stored - self->m_position));
        if (fromBytes > 0) {
            std::memcpy(buffer, self->m_bytes.data() + self->m_position,
                        static_cast<size_t>(fromBytes));
        }
        std::memset(buffer + fromBytes, 0, static_cast<size_t>(n - fromBytes));
        self->m_position += n;
        self->m_bytesRead += n;
        return static_cast<ssize_t>(n);
    }

    static int Seek(void* cookie, off64_t* offset, int whence) {
        auto* self = static_cast<CountingStream*>(cookie);
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? self->m_position
                                                  : self->m_length;
        if (base + *offset < 0) return -1;
        self->m_position = base + *offset;
        *offset = self->m_position;
        return 0;
    }

    std::vector<unsigned char> m_bytes;
    int64_t m_length;
    int64_t m_position = 0;
    int64_t m_bytesRead = 0;
    FILE* m_stream;
};

}  // namespace inkflash::test
