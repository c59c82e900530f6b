// Console transcripts in tests: capture what a unit prints on standard output.
// Golden.h (tests/support) compares them with their golden files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace inkflash::test {

// Redirects fd 1 to a temporary file until Finish(); works for printf, puts and
// anything else that writes to standard output.
class StdoutCapture {
  public:
    StdoutCapture() : m_file(std::tmpfile()) {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture() { Finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Finish() {
        if (m_saved < 0) return m_text;
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
        rewind(m_file);
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, m_file)) > 0;) m_text.append(buffer, n);
        fclose(m_file);
        return m_text;
    }

  private:
    FILE* m_file;
    int m_saved = -1;
    std::string m_text;
};

}  // namespace inkflash::test
