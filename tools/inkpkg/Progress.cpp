/*
 * Puts a second FILE made with fopencookie in front of the source, so that whoever reads from it
 * counts bytes without knowing it. The wrapper's refills land in Read, which reads the source,
 * adds to the running total and has Report redraw the line when the percentage changes. With no
 * terminal, a small size or a failed fopencookie the stream is the source itself.
 */
#include "tools/inkpkg/Progress.h"

namespace inkpkg {

ProgressStream::ProgressStream(FILE* source, int64_t size, const std::string& name,
                               std::ostream* terminal)
    : m_source(source), m_size(size), m_name(name), m_terminal(terminal), m_stream(source) {
    if (m_terminal == nullptr || size < kMinimumSize) return;
    cookie_io_functions_t io = {};
    io.read = &ProgressStream::Read;
    FILE* wrapped = fopencookie(this, "r", io);
    if (wrapped != nullptr) m_stream = wrapped;
}

ProgressStream::~ProgressStream() {
    if (m_stream == m_source) return;
    // The cookie functions hold no close callback, so this ends the wrapper and leaves the source
    // open.
    std::fclose(m_stream);
    if (m_lastPercent >= 0) *m_terminal << "\n" << std::flush;
}

ssize_t ProgressStream::Read(void* cookie, char* buffer, size_t size) {
    auto* self = static_cast<ProgressStream*>(cookie);
    const size_t got = std::fread(buffer, 1, size, self->m_source);
    // To the wrapper 0 means end of file, so a source error has to be -1.
    if (got == 0 && std::ferror(self->m_source)) return -1;
    self->m_done += static_cast<int64_t>(got);
    self->Report();
    return static_cast<ssize_t>(got);
}

void ProgressStream::Report() {
    // Read is reached only through the wrapper, so m_size is at least kMinimumSize and never zero
    // here.
    const int percent = static_cast<int>(m_done * 100 / m_size);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    *m_terminal << "\rinkpkg: " << m_name << " " << percent << "% (" << (m_done >> 20) << " of "
                << (m_size >> 20) << " MiB)" << std::flush;
}

}  // namespace inkpkg
