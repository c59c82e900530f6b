// Whole files, byte ranges of files and folders, as std::string of raw bytes.
// Failures throw Error naming the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace inkflash::host {

// An open file descriptor, closed with the object; opening throws.
class OpenFile {
  public:
    OpenFile(const std::string& path, int flags, mode_t mode = 0666);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

std::string ReadFile(const std::string& path);
// The KEY=VALUE lines of a file (a build's key file, a board's board.env):
// the key up to the first '=', the value the rest of the line; lines without
// '=' are skipped and a later line of a key wins.
std::map<std::string, std::string> ReadKeyValues(const std::string& path);
// At most `length` bytes from `offset`; fewer only at the end of the file.
std::string ReadRange(const std::string& path, uint64_t offset, size_t length);
// The same from a file kept open (`path` names it in errors).
std::string ReadRange(const OpenFile& file, const std::string& path, uint64_t offset,
                      size_t length);
// Replaces the file's content (creating it).
void WriteFile(const std::string& path, std::string_view bytes);
// Writes in place at `offset`; the rest of the file stays as it is.
void WriteAt(const std::string& path, uint64_t offset, std::string_view bytes);
uint64_t FileSize(const std::string& path);
// The name is there: a file, a folder, or a link (one to nothing too).
bool Exists(const std::string& path);
// The name leads to a file or a folder: behind links, so a link to nothing
// does not.
bool Resolves(const std::string& path);
// Names in a folder, sorted, without "." and ".."; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);
void MakeFolders(const std::string& path);
void RemoveTree(const std::string& path);
// A fresh folder under $TMPDIR (else /tmp) named NAME.XXXXXX.
std::string TempFolder(const std::string& name);

}  // namespace inkflash::host
