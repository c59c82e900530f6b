// The preloaded power model on a plain file standing for the eMMC: a real
// program's writes stay volatile until its flush, the power fails in place of
// the chosen write or flush (the program ends, what no flush made durable goes
// back), a command the program starts counts and cuts as well, and the board
// loses what is still unflushed when the power comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault/PowerModel.h"
#include "tests/support/Board.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"

extern char** environ;

namespace inkflash::test {
namespace {

namespace power = fault::power;

struct Row {
    const char* name;
    std::vector<std::string> ops;
    int64_t cutAt;                  // 0: no cut
    int status;                     // the program's exit status; -1: killed by SIGKILL
    const char* blocks;             // the four blocks of the device afterwards, one letter each
    const char* cutOp;              // "" when no cut
    int64_t lost;                   // the writes the cut (or the power's return) put back
    const char* refused = nullptr;  // the call the model refused and noted
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The device starts as "aaaa": four blocks of 512 bytes.
const Row kRows[] = {
    {"flushed_writes_stay", {"wb", "wc", "f"}, 0, 0, "bcaa", "", 0},
    {"unflushed_writes_go_when_the_power_returns", {"wb", "f", "wc"}, 0, 0, "baaa", "", 1},
    {"cut_at_the_first_write", {"wb", "wc", "f"}, 1, power::kCutStatus, "aaaa", "write", 0},
    {"cut_at_the_flush", {"wb", "wc", "f"}, 3, power::kCutStatus, "aaaa", "flush", 2},
    {"cut_after_a_flush", {"wb", "f", "wc", "wd"}, 4, power::kCutStatus, "baaa", "write", 1},
    {"positioned_writes_count", {"pb@2", "f", "pc@3"}, 3, power::kCutStatus, "aaba", "write", 0},
    {"unflushed_pwrites_go_when_the_power_returns", {"pb@1", "f", "pc@2"}, 0, 0, "abaa", "", 1},
    {"a_cut_puts_pwrites_back", {"pb@1", "pc@3", "f"}, 3, power::kCutStatus, "aaaa", "flush", 2},
    {"a_cut_past_the_end_never_comes", {"wb", "f"}, 3, 0, "baaa", "", 0},
    // The command's flush fails; the program itself is killed before it goes on.
    {"a_command_is_cut_and_the_program_ends",
     {"wb", "s:$PROBE $DEVICE pc@1 f", "pz@3"},
     3,
     -1,
     "aaaa",
     "flush",
     2},
    {"a_command_writes_durably", {"wb", "s:$PROBE $DEVICE pc@1 f", "f"}, 0, 0, "bcaa", "", 0},
    // Writes past the journal: refused (the probe's op fails), noted, nothing written.
    {"writev_is_refused", {"wb", "f", "Vc"}, 0, 4, "baaa", "", 0, "writev"},
    {"pwritev_is_refused", {"pb@1", "f", "vc@2"}, 0, 4, "abaa", "", 0, "pwritev"},
    {"a_writable_shared_mapping_is_refused", {"mc@2"}, 0, 4, "aaaa", "", 0, "writable mmap"},
    {"blkzeroout_is_refused", {"z1"}, 0, 4, "aaaa", "", 0, "ioctl BLKZEROOUT"},
    {"blkdiscard_is_refused", {"d1"}, 0, 4, "aaaa", "", 0, "ioctl BLKDISCARD"},
    {"fallocate_is_refused", {"a1"}, 0, 4, "aaaa", "", 0, "fallocate"},
    // A descriptor is the device it names, however it was made.
    {"a_dup_is_the_device", {"D:dup", "wb", "f", "wc"}, 0, 0, "baaa", "", 1},
    {"a_dup2_is_the_device", {"D:dup2", "wb", "wc", "f"}, 3, power::kCutStatus, "aaaa", "flush", 2},
    {"a_dup3_is_the_device", {"D:dup3", "pb@1", "f", "pc@2"}, 0, 0, "abaa", "", 1},
    {"an_f_dupfd_is_the_device",
     {"D:fcntl", "wb", "f", "wc"},
     3,
     power::kCutStatus,
     "baaa",
     "write",
     0},
    {"an_f_dupfd_cloexec_is_the_device", {"D:cloexec", "pb@2", "pc@3"}, 0, 0, "aaaa", "", 2},
    {"an_inherited_descriptor_is_the_device",
     {"D:dup2", "s:$PROBE fd:9 pc@1", "pb@2"},
     0,
     0,
     "aaaa",
     "",
     2},
    {"dprintf_is_journalled", {"Pb"}, 0, 0, "aaaa", "", 1},
    // A stream opened on the device writes through the model, as stdio
    // buffers it: two fwrites are one write at the fflush.
    {"a_stream_writes_through_the_model",
     {"F", "Swb", "Swc", "Sf", "Spd@3", "Sc"},
     0,
     0,
     "bcaa",
     "",
     1},
    {"a_stream_is_cut_at_its_flush",
     {"F", "Swb", "Swc", "Sf"},
     2,
     power::kCutStatus,
     "aaaa",
     "flush",
     1},
    {"fdopen_writes_through_the_model", {"Fd", "Spc@1", "Sf", "Spd@2", "Sc"}, 0, 0, "acaa", "", 1},
    {"fprintf_writes_through_the_model", {"F", "Srb", "Sc"}, 0, 0, "aaaa", "", 1},
    // stdio's own stream cannot follow the device: refused.
    {"printf_to_stdout_on_the_device_is_refused", {"O", "ob"}, 0, 4, "aaaa", "", 0, "printf"},
    {"freopen_onto_the_device_is_refused", {"R"}, 0, 4, "aaaa", "", 0, "freopen"},
};

class PowerModelTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        std::string dir = testing::TempDir() + "inkflash-power.XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        m_dir = dir;
        m_device = m_dir + "/emmc";
        m_model = m_dir + "/model";
        ASSERT_EQ(system(("mkdir " + m_model).c_str()), 0);
        WriteFile(m_device, std::string(512, 'a') + std::string(512, 'a') + std::string(512, 'a') +
                                std::string(512, 'a'));
    }
    void TearDown() override { (void)!system(("rm -rf " + m_dir).c_str()); }

    // The program's own variables: through qemu-arm's -E for an ARM build,
    // whose emulator is a host program itself.
    static std::vector<std::string> Command(const std::vector<std::string>& program,
                                            const std::vector<std::string>& variables,
                                            std::vector<std::string>& env) {
        std::vector<std::string> argv = Emulator();
        for (const auto& v : variables) {
            if (argv.empty()) {
                env.push_back(v);
            } else {
                argv.insert(argv.end(), {"-E", v});
            }
        }
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    ProcessResult Run(const Row& row, bool modelled) {
        power::Config config;
        config.cached = {m_device};
        config.cutAt = row.cutAt;
        power::Prepare(m_model, config);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back("PROBE=" POWER_MODEL_PROBE);
        env.push_back("DEVICE=" + m_device);
        std::vector<std::string> variables{"LD_PRELOAD=" POWER_MODEL_PRELOAD,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (modelled) {
            variables.push_back(std::string(power::kFolderVariable) + "=" + m_model);
            variables.push_back(std::string(power::kChildPreloadVariable) +
                                "=" POWER_MODEL_PRELOAD);
        }
        std::vector<std::string> program{POWER_MODEL_PROBE, m_device};
        program.insert(program.end(), row.ops.begin(), row.ops.end());
        ProcessOptions options;
        options.timeoutSeconds = 60;
        const std::vector<std::string> argv = Command(program, variables, env);
        options.environment = env;
        return RunProcess(argv, options);
    }

    ProcessResult LoseCache() const {
        std::vector<std::string> env;
        return RunProcess(Command({POWER_MODEL_TOOL, "lose", m_model}, {}, env));
    }

    std::string Blocks() const {
        const std::string bytes = ReadFile(m_device);
        std::string letters;
        for (size_t at = 0; at < bytes.size(); at += 512) letters += bytes[at];
        return letters;
    }

    std::string m_dir, m_device, m_model;
};

TEST_P(PowerModelTest, CutsAndLosesAsTheEmmcWould) {
    const Row& row = GetParam();
    const bool startsCommand = std::any_of(row.ops.begin(), row.ops.end(),
                                           [](const std::string& op) { return op[0] == 's'; });
    if (startsCommand && !Emulator().empty()) {
        GTEST_SKIP() << "under qemu-arm the command is a host program, the probe an ARM one";
    }
    const ProcessResult run = Run(row, true);
    if (row.status < 0) {
        EXPECT_TRUE(run.signalled && run.signal == SIGKILL) << run.Describe() << run.err;
    } else {
        EXPECT_EQ(run.exitStatus, row.status) << run.Describe() << run.err;
    }
    power::CutRecord cut;
    const bool wasCut = power::ReadCut(m_model, cut);
    int64_t lost = cut.lost;
    if (!wasCut) {
        // The board starts again: the power model's tool loses the rest.
        const ProcessResult lose = LoseCache();
        ASSERT_EQ(lose.exitStatus, 0) << lose.err;
        lost = std::atoll(lose.out.c_str());
    }
    EXPECT_EQ(wasCut ? cut.op : "", row.cutOp);
    if (wasCut) {
        EXPECT_EQ(cut.event, row.cutAt);
        EXPECT_EQ(cut.path, m_device);
    }
    EXPECT_EQ(lost, row.lost);
    EXPECT_EQ(Blocks(), row.blocks);
    const std::vector<std::string> refused = power::TakeUnmodelled(m_model);
    if (row.refused == nullptr) {
        EXPECT_TRUE(refused.empty()) << refused.front();
    } else {
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(
            refused[0].find(std::string(": ") + row.refused + " on " + m_device + ", refused"),
            std::string::npos)
            << refused[0];
        EXPECT_EQ(refused[0].rfind("unmodelled write by ", 0), 0u) << refused[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PowerModelTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the model's folder the preload changes nothing and keeps no count.
TEST_F(PowerModelTest, WithoutItsFolderThePreloadPassesThrough) {
    const Row row{"", {"wb", "wc"}, 1, 0, "", "", 0};
    const ProcessResult run = Run(row, false);
    EXPECT_EQ(run.exitStatus, 0) << run.Describe() << run.err;
    EXPECT_EQ(Blocks(), "bcaa");
    EXPECT_EQ(power::EventsSoFar(m_model), 0);
    power::CutRecord cut;
    EXPECT_FALSE(power::ReadCut(m_model, cut));
}

}  // namespace
}  // namespace inkflash::test
