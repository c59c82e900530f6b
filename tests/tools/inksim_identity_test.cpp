// The identity a report gives of what it read: sha256 and size of a file
// (held to sha256sum), the updater's build line from its banner, and the
// times in UTC.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

// Holds what a report says of its inputs to outside measures: file digests to the sha256sum
// program, build lines to sample consoles, times to fixed dates. The tests share no state. The
// first one needs sha256sum on the machine, and expects a missing file to throw InksimError rather
// than give an empty identity.
TEST(Identity, AFileIsNamedBySha256AndSizeAsSha256sumSaysIt) {
    inkflash::test::TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"short", "abc"},
        // Across the blocks the file is read in.
        {"long", std::string((3u << 20) + 7, '\x5a')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / row.name;
        WriteFile(path, row.bytes);
        const SubprocessResult sum = RunSubprocess({"sha256sum", path});
        ASSERT_EQ(sum.exitStatus, 0) << sum.output;
        const FileIdentity file = IdentifyFile(path);
        EXPECT_EQ(file.path, path);
        // The program prints 64 hex digits and then the file's name, so only the front is
        // compared.
        EXPECT_EQ(file.sha256, sum.output.substr(0, 64));
        EXPECT_EQ(file.size, row.bytes.size());
    }
    EXPECT_THROW(IdentifyFile(dir / "missing"), InksimError);
}

TEST(Identity, TheBuildLineIsTheLineBelowTheBannersName) {
    const struct {
        const char* console;
        const char* build;
    } rows[] = {
        {"\n\n----------\n/usr/bin/updater:\nJan  4 2027.09:39:21\n------------\n\nfactoryMode : "
         "0\n",
         "Jan  4 2027.09:39:21"},
        {"----------\r\nupdater:\r\nJan  4 2027.09:39:21\r\n", "Jan  4 2027.09:39:21"},
        {"usage: updater FACTORY_MODE UPDATE_FILE\n", ""},
        {"----------\nno colon\nJan  4 2027\n", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        // A carriage return is dropped from the result. Without a line that ends in a colon the
        // answer is an empty string; the colon inside the usage line doesn't count.
        EXPECT_EQ(BannerBuildLine(row.console), row.build) << row.console;
    }
}

TEST(Identity, TimesAreIso8601InUtcAndReadBack) {
    EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00Z");
    // Here 20822 days make 1799020800 seconds, and the other 35961 are 09:59:21.
    EXPECT_EQ(IsoTime(1799056761), "2027-01-04T09:59:21Z");
    EXPECT_EQ(ParseIsoTime("2027-01-04T09:59:21Z"), 1799056761);
    // A space in place of the T is refused, and refusal shows as 0, the same number as the epoch.
    EXPECT_EQ(ParseIsoTime("2027-01-04 09:59:21"), 0);
    const ToolStamp stamp = StampNow();
    EXPECT_EQ(stamp.name, "inksim");
    EXPECT_FALSE(stamp.version.empty());
    tools::Json document = tools::Json::object();
    PutStamp(document, stamp);
    EXPECT_EQ(document["tool"]["name"], "inksim");
    EXPECT_EQ(document["tool"]["version"], stamp.version);
    EXPECT_EQ(document["startedAt"], IsoTime(stamp.startedAt));
}

}  // namespace
}  // namespace inksim
