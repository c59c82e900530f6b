// A read stream over another that reports how far it has been read, as one
// progress line rewritten in place on a terminal. Large images only: small
// ones go by too fast to watch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace inkpkg {

class ProgressStream {
  public:
    static constexpr int64_t kMinimumSize = 8 << 20;

    // `terminal` nullptr, or a size below kMinimumSize: no progress line.
    ProgressStream(FILE* source, int64_t size, const std::string& name, std::ostream* terminal);
    ~ProgressStream();
    ProgressStream(const ProgressStream&) = delete;
    ProgressStream& operator=(const ProgressStream&) = delete;

    // `source` itself when there is nothing to report.
    FILE* Stream() const { return m_stream; }

  private:
    static ssize_t Read(void* cookie, char* buffer, size_t size);
    void Report();

    FILE* m_source;
    int64_t m_size;
    std::string m_name;
    std::ostream* m_terminal;
    FILE* m_stream;
    int64_t m_done = 0;
    int m_lastPercent = -1;
};

}  // namespace inkpkg
