// Console transcripts in tests: capture what a unit prints on standard output,
// and compare it byte for byte with a golden file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace inkflash::testing {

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

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `golden` is relative to the source tree's tests/ folder. With
// INKFLASH_UPDATE_GOLDEN=1 in the environment the file is rewritten instead.
inline void ExpectMatchesGolden(const std::string& actual, const std::string& golden) {
    const std::string path = std::string(INKFLASH_SOURCE_DIR) + "/tests/" + golden;
    const char* update = std::getenv("INKFLASH_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream probe(path);
    ASSERT_TRUE(probe.good()) << "no golden file " << golden;
    EXPECT_EQ(actual, ReadWholeFile(path)) << "transcript differs from " << golden;
}

}  // namespace inkflash::testing
