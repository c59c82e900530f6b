/*
 * Turns a manifest, or a single FILE:VERSION flag, into the image sources of a package.
 * ReadManifest loads the file and ParseManifest runs a ManifestParser over its text. The parser
 * gathers one section at a time in m_section and moves it into m_contents when the next section
 * line or the end of the text closes it. AddImage keeps the images in order of kind, whatever
 * order they are given in. Bad input ends in a ToolError, which for a manifest line names the file
 * and the line.
 */
#include "tools/inkpkg/Manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/common/CliErrors.h"
#include "tools/inkpkg/Text.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

using inkflash::kModuleKinds;
using inkflash::ModuleKindInfo;

constexpr const char* kPackageSection = "package";

std::string Trimmed(const std::string& text) {
    const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    const auto first = std::find_if(text.begin(), text.end(), notBlank);
    // On blank text first is the end and last the beginning, so the comparison below yields an
    // empty string instead of a reversed range.
    const auto last = std::find_if(text.rbegin(), text.rend(), notBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

// An empty name stays empty, so a key that was not given does not turn into the folder itself.
// Absolute names are kept as they are.
std::string InFolder(const std::string& folder, const std::string& file) {
    if (file.empty() || file[0] == '/' || folder.empty()) return file;
    return folder + "/" + file;
}

// "pkg/a.ini" gives "pkg", "/a.ini" gives "/", and "a.ini" gives an empty folder, which InFolder
// leaves out.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One section of the manifest while it is read.
struct Section {
    std::string name;
    int line = 0;
    const ModuleKindInfo* kind = nullptr;  // nullptr: [package]
    std::string file;
    std::string version;
    // Set even when the value is empty, so that "file =" and a missing file key can be reported at
    // different lines.
    bool hasFile = false;
    bool hasVersion = false;
    std::string header;
    std::string extra;
    // Lines of the keys, for errors and for the images' origins.
    int fileLine = 0;
    int versionLine = 0;
    int headerLine = 0;
    int extraLine = 0;
};

// Good for one Parse call: the line count, the names seen and the contents are not reset.
class ManifestParser {
  public:
    ManifestParser(const std::string& name, const std::string& folder)
        : m_name(name), m_folder(folder) {}

    PackageContents Parse(const std::string& text) {
        std::istringstream lines(text);
        std::string raw;
        while (std::getline(lines, raw)) {
            // Counts blank and comment lines too, so that errors give the number an editor shows;
            // the first line is 1.
            ++m_line;
            const std::string line = Trimmed(raw);
            // A comment takes a whole line. A # or ; after a value belongs to the value.
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line.front() == '[') {
                StartSection(line);
            } else {
                SetKey(line);
            }
        }
        // No section line follows the last section, so it is checked and stored here.
        FinishSection();
        return m_contents;
    }

  private:
    std::string Where(int line) const { return m_name + ":" + std::to_string(line); }

    [[noreturn]] void Fail(int line, const std::string& reason) const {
        throw ToolError(Where(line), reason);
    }

    void StartSection(const std::string& line) {
        if (line.back() != ']') Fail(m_line, "a section line is [name]");
        // Comes before m_section is overwritten, and reports what the previous section lacks
        // before anything about the new name.
        FinishSection();
        const std::string name = Trimmed(line.substr(1, line.size() - 2));
        const ModuleKindInfo* kind = KindByToolName(name);
        if (kind == nullptr && name != kPackageSection) {
            Fail(m_line, UnknownKindReason(name));
        }
        for (const auto& seen : m_seen) {
            // Comparing kinds as well as names catches a kind given once by its tag and once by
            // its long name.
            if (seen == name || (kind != nullptr && KindByToolName(seen) == kind)) {
                Fail(m_line, "section [" + name + "] appears twice");
            }
        }
        m_seen.push_back(name);
        m_section = Section{};
        m_section.name = name;
        m_section.line = m_line;
        m_section.kind = kind;
        m_inSection = true;
    }

    void SetKey(const std::string& line) {
        // Only the first = splits the line, so "file = a=b.bin" names the file "a=b.bin".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) Fail(m_line, "expected key = value");
        // Without this check such a key would be taken for one of [package], since the kind in
        // m_section is still null.
        if (!m_inSection) Fail(m_line, "a key before the first [section]");
        const std::string key = Trimmed(line.substr(0, equals));
        const std::string value = Trimmed(line.substr(equals + 1));
        if (m_section.kind != nullptr) {
            SetImageKey(key, value);
        } else {
            SetPackageKey(key, value);
        }
    }

    void SetImageKey(const std::string& key, const std::string& value) {
        if (key == "file") {
            SetOnce(m_section.hasFile, key);
            m_section.file = value;
            m_section.fileLine = m_line;
        } else if (key == "version") {
            SetOnce(m_section.hasVersion, key);
            m_section.version = value;
            m_section.versionLine = m_line;
        } else {
            Fail(m_line, "unknown key \"" + key + "\" (a kind section has file and version)");
        }
    }

    void SetPackageKey(const std::string& key, const std::string& value) {
        std::string* target = key == "header"  ? &m_section.header
                              : key == "extra" ? &m_section.extra
                                               : nullptr;
        if (target == nullptr) {
            Fail(m_line, "unknown key \"" + key + "\" ([package] has header and extra)");
        }
        // A non-empty value can stand for "already given" because the next line refuses empty
        // ones.
        if (!target->empty()) Fail(m_line, "key \"" + key + "\" appears twice");
        if (value.empty()) Fail(m_line, "key \"" + key + "\" names no file");
        *target = value;
        (key == "header" ? m_section.headerLine : m_section.extraLine) = m_line;
    }

    void SetOnce(bool& seen, const std::string& key) const {
        if (seen) Fail(m_line, "key \"" + key + "\" appears twice");
        seen = true;
    }

    // Checks the open section and moves it into m_contents. Does nothing when none is open, as at
    // the first section line or in a manifest without sections.
    void FinishSection() {
        if (!m_inSection) return;
        m_inSection = false;
        if (m_section.kind == nullptr) {
            m_contents.headerFile = InFolder(m_folder, m_section.header);
            m_contents.extraFile = InFolder(m_folder, m_section.extra);
            m_contents.headerOrigin = Where(m_section.headerLine);
            m_contents.extraOrigin = Where(m_section.extraLine);
            return;
        }
        const std::string where = "[" + m_section.name + "]";
        // A missing key has no line of its own, so the error points at the section line; an empty
        // value is reported at its key.
        if (!m_section.hasFile) Fail(m_section.line, where + " names no file");
        if (m_section.file.empty()) Fail(m_section.fileLine, where + " names no file");
        if (!m_section.hasVersion) Fail(m_section.line, where + " has no version");
        ImageSource image;
        image.kind = m_section.kind;
        image.file = InFolder(m_folder, m_section.file);
        image.origin = Where(m_section.fileLine);
        if (!ParseVersion(m_section.version, image.version)) {
            Fail(m_section.versionLine,
                 where + " version \"" + m_section.version + "\" is not a 32-bit integer");
        }
        AddImage(m_contents, image, m_name);
    }

    std::string m_name;
    std::string m_folder;
    int m_line = 0;
    bool m_inSection = false;
    Section m_section;
    std::vector<std::string> m_seen;
    PackageContents m_contents;
};

}  // namespace

// The label in lower case with dashes for spaces: "Two Words" becomes "two-words".
std::string LongName(const ModuleKindInfo& kind) {
    std::string name = kind.label;
    for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(c));
    return name;
}

// Long names are tried only when KindByName finds nothing, and must match exactly. The result is
// null for an unknown name.
const ModuleKindInfo* KindByToolName(const std::string& name) {
    if (const ModuleKindInfo* kind = inkflash::KindByName(name.c_str())) return kind;
    for (const auto& kind : kModuleKinds) {
        if (name == LongName(kind)) return &kind;
    }
    return nullptr;
}

std::string UnknownKindReason(const std::string& name) {
    std::vector<std::string> names;
    std::string tags;
    std::string longNames;
    for (const auto& kind : kModuleKinds) {
        names.push_back(kind.tag);
        names.push_back(LongName(kind));
        tags += std::string(tags.empty() ? "" : ", ") + kind.tag;
        // A long name equal to its tag is left out, as the message already lists it among the
        // tags.
        if (LongName(kind) != kind.tag)
            longNames += (longNames.empty() ? "" : ", ") + LongName(kind);
    }
    const std::string nearest = tools::NearestName(name, names);
    return "no module kind is named \"" + name + "\"" +
           (nearest.empty() ? "" : " (did you mean " + nearest + "?)") + "; the kinds are " + tags +
           ", or by their long names " + longNames;
}

// Takes an optional sign and decimal digits, nothing else, and leaves version untouched on
// failure. "+7" gives 7; "-", "7a" and " 7" are refused.
bool ParseVersion(const std::string& text, int32_t& version) {
    size_t digits = text.size();
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) digits -= 1;
    // The limits of int32_t have 10 digits, so longer text is refused, even with leading zeros,
    // and strtoll cannot overflow. "2147483648" passes here and fails the range check below.
    if (digits == 0 || digits > 10) return false;
    // Looks at everything after the sign. strtoll alone would skip leading blanks and stop quietly
    // at the first other character.
    if (!std::all_of(text.end() - static_cast<long>(digits), text.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
    version = static_cast<int32_t>(value);
    return true;
}

ImageSource ParseImageFlag(const ModuleKindInfo& kind, const std::string& value) {
    const std::string flag = std::string("--") + kind.tag;
    // The last colon splits the value, so the file name may hold colons: "a:b.bin:7" is file
    // "a:b.bin", version 7. With nothing after the colon, ParseVersion refuses the empty version.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw ToolError(flag + " " + value, "expected FILE:VERSION");
    }
    ImageSource image;
    image.kind = &kind;
    image.file = value.substr(0, colon);
    const std::string version = value.substr(colon + 1);
    if (!ParseVersion(version, image.version)) {
        throw ToolError(flag + " " + value, "version \"" + version + "\" is not a 32-bit integer");
    }
    return image;
}

// Relies on the images being sorted by kind already and keeps them so: with kinds 0 and 2 present,
// kind 1 goes between them. A repeated kind throws before anything is changed.
void AddImage(PackageContents& contents, const ImageSource& image, const std::string& source) {
    auto place = contents.images.begin();
    while (place != contents.images.end() && place->kind->kind < image.kind->kind) ++place;
    // Compares addresses, so both kinds must point into the same table.
    if (place != contents.images.end() && place->kind == image.kind) {
        throw ToolError(source, std::string("kind ") + image.kind->tag + " is given twice");
    }
    contents.images.insert(place, image);
}

PackageContents ParseManifest(const std::string& text, const std::string& name,
                              const std::string& folder) {
    return ManifestParser(name, folder).Parse(text);
}

PackageContents ReadManifest(const std::string& path) {
    struct stat st {};
    // On Linux a folder can be opened like a file and fails only when read, so it is caught first.
    // If stat itself fails, the open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw ToolError(path, "is a folder; -m takes the manifest file (such as " +
                                  FileInFolder(path, "inkpkg.ini") + ")");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError(path, "cannot open: " + SystemReason());
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw ToolError(path, "cannot read: " + SystemReason());
    // File names in the manifest count from the manifest's own folder, not from the working
    // directory.
    PackageContents contents = ParseManifest(text.str(), path, FolderOf(path));
    contents.manifestFile = path;
    return contents;
}

}  // namespace inkpkg
