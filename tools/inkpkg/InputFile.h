// A command's input as given: a file, or "-" for standard input, which is
// copied into a private temporary file first, since the commands read their
// input at places of their own (the walk and then each section's digest, the
// info block at the end of an eMMC image).
#pragma once

#include <string>

#include "tools/inkpkg/Commands.h"

namespace inkpkg {

class InputFile {
  public:
    // Throws ToolError when standard input cannot be read or copied, or the
    // command was given none to read.
    InputFile(const std::string& given, const Output& output);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // What to open.
    const std::string& Path() const { return m_path; }
    // What to call it: as it was given ("-" for standard input).
    const std::string& Name() const { return m_name; }

  private:
    std::string m_name;
    std::string m_path;
    int m_fd = -1;
};

}  // namespace inkpkg
