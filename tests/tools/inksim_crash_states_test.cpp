// The crash states of a card without a cache (--states prefix, the board's),
// built from a small journal: at each cut every write before it is on the
// medium, the one at the cut torn at each sector; and a state served as an
// overlay over the starting eMMC is the state's image.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fault/RecordFile.h"
#include "host/Files.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/CrashStates.h"

namespace inksim {
namespace {

namespace power = inkflash::fault::power;
namespace host = inkflash::host;
using inkflash::test::Noise;
using inkflash::test::TempDir;

constexpr uint64_t kEmmcBytes = 64 * 1024;

power::RecordEntry Write(int64_t event, int64_t position, size_t bytes, unsigned seed) {
    power::RecordEntry e;
    e.kind = 'W';
    e.event = event;
    e.path = "/dev/mmcblk0";
    e.program = "kernel";
    e.position = position;
    e.bytes = Noise(bytes, seed);
    return e;
}

power::RecordEntry Flush(int64_t event) {
    power::RecordEntry e;
    e.kind = 'F';
    e.event = event;
    e.path = "/dev/mmcblk0";
    e.program = "kernel";
    return e;
}

// A start of two writes (two sectors, then three), a flush, and a write of
// one sector, as the block server journals them.
class PrefixStates : public ::testing::Test {
  protected:
    void SetUp() override {
        power::RecordEntry mark;
        mark.kind = 'S';
        mark.bytes = "0";
        std::string record = power::EncodeEntry(mark);
        for (const auto& e : {Write(1, 0, 1024, 1), Write(2, 8192 + 512, 1536, 2), Flush(3),
                              Write(4, 4096, 512, 3)}) {
            record += power::EncodeEntry(e);
        }
        host::WriteFile(m_dir / "journal", record);
        host::MakeFolders(m_dir / "start");
        host::WriteFile(m_dir / "start/emmc", Noise(kEmmcBytes, 9));
        m_journal = ReadJournal(m_dir / "journal");
        DeviceMap map;
        map.emmcBytes = kEmmcBytes;
        m_builder = std::make_unique<StateBuilder>(m_journal, map, m_dir / "start");
    }

    // Every cut's states, epoch by epoch, identified.
    std::vector<EpochState> All() {
        const Epochs& epochs = m_builder->EpochsOf();
        std::vector<EpochState> all;
        std::mt19937 random(1);
        for (size_t e = 0; e < epochs.epochs.size(); ++e) {
            std::vector<size_t> cuts;
            for (size_t c = epochs.epochs[e].firstCut; c <= epochs.epochs[e].lastCut; ++c) {
                cuts.push_back(c);
            }
            std::vector<EpochState> states =
                StatesOfEpoch(m_journal, epochs, e, cuts, ParseStates("prefix"), random);
            m_builder->Identify(states);
            all.insert(all.end(), states.begin(), states.end());
        }
        return all;
    }

    TempDir m_dir;
    Journal m_journal;
    std::unique_ptr<StateBuilder> m_builder;
};

TEST_F(PrefixStates, EveryWriteBeforeTheCutAndTheOneAtItTornAtEachSector) {
    struct Expected {
        int64_t cutEvent;
        const char* kind;
        bool own;
        const char* persisted;
    };
    const Expected expected[] = {
        {1, "prefix", true, "every unflushed write lost"},
        {1, "torn", false, "write 1 torn after 512 bytes, the other unflushed writes lost"},
        {2, "prefix", true, "write 1 persisted, the other unflushed writes lost"},
        {2, "torn", false,
         "write 1 persisted; write 2 torn after 512 bytes, the other unflushed writes lost"},
        {2, "torn", false,
         "write 1 persisted; write 2 torn after 1024 bytes, the other unflushed writes lost"},
        {3, "prefix", true, "writes 1, 2 persisted, the other unflushed writes lost"},
        {4, "prefix", true, "every unflushed write lost"},
    };
    const std::vector<EpochState> states = All();
    ASSERT_EQ(states.size(), std::size(expected));
    for (size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("state " + std::to_string(i));
        EXPECT_EQ(states[i].state.cutEvent, expected[i].cutEvent);
        EXPECT_STREQ(KindName(states[i].state.kind), expected[i].kind);
        EXPECT_EQ(states[i].own, expected[i].own);
        EXPECT_EQ(states[i].state.Persisted(m_builder->EpochsOf(), m_journal),
                  expected[i].persisted);
        EXPECT_EQ(states[i].firstCut, states[i].lastCut) << "a state of one cut";
    }
}

// Each state's identity is that of its image; the cut at the flush and the
// cut right after it leave the same bytes, one distinct state, and every
// other state differs from the rest.
TEST_F(PrefixStates, StatesWithTheSameBytesAreOne) {
    const std::vector<EpochState> states = All();
    std::vector<std::string> hashes;
    for (const auto& s : states) {
        hashes.push_back(m_builder->HashOf(s.state));
        m_builder->Write(s.state, m_dir / "state.img");
        EXPECT_EQ(hashes.back(), m_builder->HashOf(EmmcFiles{m_dir / "state.img", {}}, "0"))
            << s.state.Persisted(m_builder->EpochsOf(), m_journal);
    }
    for (size_t i = 0; i < hashes.size(); ++i) {
        for (size_t j = i + 1; j < hashes.size(); ++j) {
            const bool same = (i == 5 && j == 6);
            EXPECT_EQ(hashes[i] == hashes[j], same) << "states " << i << " and " << j;
        }
    }
}

// What the block server serves: the start with the overlay's writes over it.
std::string Served(const std::string& start, const std::string& overlay) {
    std::string image = host::ReadFile(start);
    const power::RecordBytes bytes(overlay);
    for (const power::IndexedEntry& e : power::IndexRecord(overlay)) {
        EXPECT_EQ(e.head.kind, 'W');
        EXPECT_EQ(e.head.position % 4096, 0) << "whole pages";
        image.replace(static_cast<size_t>(e.head.position), e.length,
                      bytes.Read(e.bytesAt, e.length));
    }
    return image;
}

TEST_F(PrefixStates, AStateAsAnOverlayIsItsImage) {
    for (const EpochState& s : All()) {
        SCOPED_TRACE(s.state.Persisted(m_builder->EpochsOf(), m_journal));
        m_builder->Write(s.state, m_dir / "state.img");
        m_builder->WriteOverlay(s.state, m_dir / "overlay");
        EXPECT_TRUE(Served(m_dir / "start/emmc", m_dir / "overlay") ==
                    host::ReadFile(m_dir / "state.img"));
    }
}

}  // namespace
}  // namespace inksim
