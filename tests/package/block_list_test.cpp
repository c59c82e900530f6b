// The block list's two forms: the first (hashes only) read as a list that
// binds no card files, the second with the release's card files; anything
// but a whole, canonical list is refused with its reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package/BlockList.h"

namespace inkflash {
namespace {

BlockList ListOfOneBlock(bool namesCardFiles) {
    BlockListBuilder builder;
    const std::string block(1000, 'p');
    builder.Add(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    BlockList list = builder.Finish();
    list.namesCardFiles = namesCardFiles;
    if (namesCardFiles) {
        list.cardFiles = {{"wfconf.ini", {}}, {"sub/a.wbf", {}}};
        list.cardFiles[0].sha256.fill(0x11);
        list.cardFiles[1].sha256.fill(0x22);
    }
    return list;
}

bool Parse(const std::string& bytes, BlockList& list, std::string& why) {
    return ParseBlockList(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), list,
                          why);
}

TEST(BlockListForms, BothFormsReadBackAsWritten) {
    for (const bool names : {false, true}) {
        const BlockList written = ListOfOneBlock(names);
        const std::string bytes = SerializeBlockList(written);
        EXPECT_EQ(bytes.substr(0, 8), names ? "inkblk2\n" : "inkblk1\n");
        BlockList read;
        std::string why;
        ASSERT_TRUE(Parse(bytes, read, why)) << why;
        EXPECT_EQ(read.namesCardFiles, names);
        EXPECT_EQ(read.hashes, written.hashes);
        ASSERT_EQ(read.cardFiles.size(), written.cardFiles.size());
        for (size_t i = 0; i < read.cardFiles.size(); ++i) {
            EXPECT_EQ(read.cardFiles[i].name, written.cardFiles[i].name);
            EXPECT_EQ(read.cardFiles[i].sha256, written.cardFiles[i].sha256);
        }
        EXPECT_EQ(SerializeBlockList(read), bytes);
    }
}

TEST(BlockListForms, RefusesAMalformedSecondForm) {
    // The card files start after the header (20 bytes) and one hash.
    const std::string good = SerializeBlockList(ListOfOneBlock(true));
    const size_t files = kBlockListHeaderSize + kBlockHashSize;
    const struct {
        const char* name;
        std::function<std::string(std::string)> spoil;
        std::string why;
    } rows[] = {
        {"no_count", [&](std::string b) { return b.substr(0, files); },
         "no count of card files after the block hashes"},
        {"hashes_cut", [&](std::string b) { return b.substr(0, files - 1); },
         "a package of 1000 bytes has 1 blocks, the list holds 0 hashes and a part of one"},
        {"five_files", [&](std::string b) { return b.replace(files, 1, 1, '\5'); },
         "5 card files, more than 4"},
        {"entry_cut_short", [&](std::string b) { return b.substr(0, b.size() - 1); },
         "card file 2 is cut short"},
        {"bytes_after", [&](std::string b) { return b + "x"; }, "1 bytes after the card files"},
        {"empty_name",
         [&](std::string b) {
             // The first entry's name length set to 0: its name bytes then
             // read as a hash, and the rest no longer fits.
             return b.replace(files + 4, 2, std::string(2, '\0'));
         },
         "card file 1 has no name of its own"},
        {"same_name_twice",
         [&](std::string b) {
             // "sub/a.wbf" (9 bytes) becomes "wfconf.ini"'s twin in length and name.
             const size_t second = files + 4 + 2 + 10 + kSha256Size;
             return b.replace(second, 2 + 9, std::string("\x0a\x00", 2) + "wfconf.ini")
                 .erase(second + 12 + kSha256Size);
         },
         "card file 2 has no name of its own"},
    };
    for (const auto& row : rows) {
        BlockList list;
        std::string why;
        EXPECT_FALSE(Parse(row.spoil(good), list, why)) << row.name;
        EXPECT_EQ(why, row.why) << row.name;
    }
}

TEST(BlockListForms, CardFileFieldsOfATrustedComment) {
    CardFileHash file;
    const std::string hex(64, 'a');
    ASSERT_TRUE(ParseCardFileField("panel=1.wbf=" + hex, file));
    EXPECT_EQ(file.name, "panel=1.wbf");
    EXPECT_EQ(file.sha256[0], 0xaa);
    EXPECT_EQ(CardFileField(file), "panel=1.wbf=" + hex);
    for (const std::string& bad : {std::string("a.wbf"), "a.wbf=" + hex.substr(1), "=" + hex,
                                   "a.wbf=" + hex.substr(1) + "g"}) {
        EXPECT_FALSE(ParseCardFileField(bad, file)) << bad;
    }
}

}  // namespace
}  // namespace inkflash
