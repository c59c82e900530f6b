// The device sandbox: what a program sees inside, and that nothing it does
// there reaches the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "tests/sim/Unprivileged.h"
#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {
namespace {

// What the host shows at a path: absent, or its kind, size, inode and times.
std::string HostState(const std::string& path) {
    struct stat st;
    // lstat describes a link itself and not its target, so a link swapped on the host shows too.
    if (lstat(path.c_str(), &st) != 0) return "absent";
    // The inode tells a file put in place of another with the same size and times, and the change
    // time moves on a chmod, which leaves the modification time alone.
    return std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
           std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ctim.tv_nsec);
}

// Some of these may exist on the host, such as /dev/fb0 on a machine with a framebuffer, so the
// test asks for an unchanged state and not for an absent file.
const char* const kFixedPaths[] = {
    kWholeEmmc,
    kFatPartition,
    kFileSystemPartition,
    kFramebufferDevice,
    "/dev/.inkflash-sandbox",
    "/dev/made-inside",
    kSectorCountAttribute,
    kRebootFlagAttribute,
    kLedBrightnessAttribute,
    "/sys/made-inside",
    "/mnt/updatesd",
    "/mnt/updatesd/made-inside.txt",
    "/run/made-inside",
};

TEST(Sandbox, WritesToFixedPathsLandInTheBoardAndNeverOnTheHost) {
    Board board;
    std::vector<std::string> before;
    for (const char* path : kFixedPaths) before.push_back(HostState(path));

    // bs=1 makes seek a byte offset, so seek=1000 puts the E of EMMC at byte 1000, and
    // conv=notrunc keeps dd from cutting a regular file off there. With set -e the first write
    // that fails ends the script with a nonzero status, so a later success can't hide it.
    ProcessResult r = RunShellInBoard(board, R"(
        set -e
        printf 'EMMC' | dd of=/dev/mmcblk0 bs=1 seek=1000 conv=notrunc status=none
        printf 'PART' | dd of=/dev/mmcblk0p2 bs=1 seek=0 conv=notrunc status=none
        printf 'PIXL' | dd of=/dev/fb0 bs=1 seek=8 conv=notrunc status=none
        echo 1 > /sys/class/misc/reboot-flag/reboot
        echo 5 > /sys/devices/platform/dorvu-leds/leds/axp192-led-classdev/brightness
        echo 7 > /sys/block/mmcblk0/size
        echo new > /dev/made-inside
        echo new > /sys/made-inside
        echo new > /mnt/updatesd/made-inside.txt
        echo new > /run/made-inside
    )");
    ASSERT_EQ(r.exitStatus, 0) << r.err;

    struct Row {
        const char* path;
        uint64_t offset;
        std::string bytes;
    } rows[] = {
        {kWholeEmmc, 1000, "EMMC"},
        {kFileSystemPartition, 0, "PART"},
        {kFramebufferDevice, 8, "PIXL"},
        {kRebootFlagAttribute, 0, "1\n"},
        {kLedBrightnessAttribute, 0, "5\n"},
        {kSectorCountAttribute, 0, "7\n"},
        {"/dev/made-inside", 0, "new\n"},
        {"/sys/made-inside", 0, "new\n"},
        {"/mnt/updatesd/made-inside.txt", 0, "new\n"},
    };
    for (const auto& row : rows) {
        // Reads outside the sandbox, and only as many bytes as were written: bytes 8 to 11 for the
        // framebuffer row, and two for "1\n", since echo adds a newline.
        EXPECT_EQ(board.ReadRange(row.path, row.offset, row.bytes.size()), row.bytes) << row.path;
    }
    // The sandbox's /run is its own and gone with it.
    EXPECT_FALSE(Exists(board.Path("/run/made-inside")));
    for (size_t i = 0; i < std::size(kFixedPaths); ++i) {
        EXPECT_EQ(HostState(kFixedPaths[i]), before[i]) << kFixedPaths[i];
    }
}

TEST(Sandbox, InsideLooksLikeTheBoard) {
    Board board;
    const std::string bin = board.Root() + "/bin";
    // tail -n +3 skips the two header lines of /proc/net/dev, and ${PATH%%:*} keeps the first
    // folder of PATH, which must be the board's so that its tools win over others of the same
    // name. Were /dev/null a plain file, the row that writes "gone" to it would count 5 bytes and
    // not 0.
    struct Row {
        const char* script;
        std::string out;
    } rows[] = {
        // PID 1 is the sandbox's shell; the command is its child.
        {"cat /proc/1/comm; echo $PPID", "bash\n1\n"},
        {"command -v reboot mbr update-wf",
         bin + "/reboot\n" + bin + "/mbr\n" + bin + "/update-wf\n"},
        {"ls -A /dev",
         ".fake-eink\n.inkflash-sandbox\nfb0\nfd\nmmcblk0\nmmcblk0p1\nmmcblk0p2\nnull\nstderr\n"
         "stdin\nstdout\nurandom\nzero\n"},
        {"ls -A /sys", "block\nclass\ndevices\n"},
        {"ls -A /mnt", "updatesd\n"},
        {"test -c /dev/null && test -c /dev/zero && test -c /dev/urandom && echo bound", "bound\n"},
        {"head -c 3 /dev/zero | od -An -tx1", " 00 00 00\n"},
        {"echo gone > /dev/null; cat /dev/null | wc -c", "0\n"},
        // Nothing inside can reach the host's service manager.
        {"ls -A /run/systemd /run/dbus 2>/dev/null | wc -l", "0\n"},
        {"findmnt -n -o OPTIONS /proc/sys | cut -d, -f1", "ro\n"},
        // Only a loopback device: no traffic leaves the sandbox.
        {"tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '", "lo\n"},
        {"echo $INKFLASH_SANDBOX; echo ${PATH%%:*}", "1\n" + bin + "\n"},
    };
    for (const auto& row : rows) {
        ProcessResult r = RunShellInBoard(board, row.script);
        EXPECT_EQ(r.out, row.out) << row.script << "\n" << r.err;
        EXPECT_EQ(r.exitStatus, 0) << row.script;
    }
}

// Proved by looking, never by running the host's reboot: every reboot that a
// program could name inside is the board's stand-in or a wrapper around it,
// and the host's own links stay as they were.
TEST(Sandbox, EveryRebootInsideIsTheStandIn) {
    Board board;
    const std::string wrapper = "#!/bin/sh\nexec " + board.Root() + "/bin/reboot \"$@\"\n";
    std::vector<std::string> hostLinks;
    for (const char* dir :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/reboot";
        if (Exists(path)) hostLinks.push_back(path);
    }
    std::vector<std::string> hostBefore;
    for (const auto& path : hostLinks) hostBefore.push_back(HostState(path));

    for (const auto& path : hostLinks) {
        // Only reads the file. A symbolic link would put "link" ahead of the text and fail the
        // comparison, even if it led to the right wrapper.
        ProcessResult r =
            RunShellInBoard(board, "test -L " + path + " && echo link; head -c 200 " + path);
        EXPECT_EQ(r.out, wrapper) << path;
    }
    for (const char* sibling : {"halt", "poweroff", "shutdown"}) {
        for (const char* dir : {"/usr/sbin", "/sbin"}) {
            std::string path = std::string(dir) + "/" + sibling;
            if (!Exists(path)) continue;
            ProcessResult r =
                RunShellInBoard(board, std::string("grep -c 'not available' ") + path);
            EXPECT_EQ(r.out, "1\n") << path;
        }
    }
    for (size_t i = 0; i < hostLinks.size(); ++i) {
        EXPECT_EQ(HostState(hostLinks[i]), hostBefore[i]) << hostLinks[i];
    }
    // With the wrappers seen to be the stand-in's, calling one is safe.
    ProcessResult r =
        RunShellInBoard(board, "grep -q '^exec " + board.Root() +
                                   "/bin/reboot ' /sbin/reboot && /sbin/reboot -f now");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto calls = board.Calls();
    // The checks above only read files and recorded nothing, so this one call came through the
    // wrapper.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "reboot");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-f", "now"}));
}

TEST(Sandbox, RefusesWhatIsNotABoard) {
    const std::string pattern = TempFolder("inkflash-notaboard");
    // The first four rows must end with 2: a folder that is no board, a command without "--"
    // before it, nothing after "--", and an --env value without "=". The last row starts properly
    // and ends with 9, which shows that the command's own status comes through.
    struct Row {
        std::vector<std::string> argv;
        int exitStatus;
    } rows[] = {
        {{SandboxPath(), pattern, "--", "true"}, 2},
        {{SandboxPath(), pattern, "true"}, 2},
        {{SandboxPath(), "--temp", "--"}, 2},
        {{SandboxPath(), "--env", "NOEQUALS", "--temp", "--", "true"}, 2},
        {{SandboxPath(), "--temp", "--", "/bin/sh", "-c", "exit 9"}, 9},
    };
    for (const auto& row : rows) {
        ProcessResult r = RunProcess(row.argv);
        EXPECT_EQ(r.exitStatus, row.exitStatus) << row.argv[1] << " " << r.err;
    }
    RemoveTree(pattern);
}

// The inner half of the sandbox, started directly, must not mount over the
// caller's trees. A private mount namespace keeps this test harmless even
// where the refusal is missing.
TEST(Sandbox, InnerHalfRefusesOutsideItsOwnPidNamespace) {
    Board board;
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
    // Without root, a new mount namespace needs a user namespace around it, which --map-root-user
    // brings along. There is no --pid in either case, so the inner half starts outside a PID
    // namespace of its own, as the test wants.
    if (geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(), {SandboxPath(), "--inside", board.Root(), "", "--", "true"});
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    // Other refusals end with 2 as well, such as that of a folder that is no board, so the message
    // is what ties this one to the PID check.
    EXPECT_NE(r.err.find("--inside runs only as the sandbox's first process"), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(board.Path("/dev/.inkflash-sandbox")));
}

TEST(Sandbox, TemporaryBoardIsRemovedAfterTheRun) {
    ProcessResult r =
        RunProcess({SandboxPath(), "--temp", "--emmc-size", "1048576", "--", "/bin/sh", "-c",
                    "cat /sys/block/mmcblk0/size; readlink -f /proc/1/cwd"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The attribute counts sectors of 512 bytes: 1048576 / 512 = 2048. The five characters are
    // that number and its newline; the readlink line after them is not compared.
    EXPECT_EQ(r.out.substr(0, 5), "2048\n");
    ProcessResult where = RunProcess({SandboxPath(), "--temp", "--", "/bin/sh", "-c",
                                      "dirname $(dirname $(command -v reboot))"});
    ASSERT_EQ(where.exitStatus, 0);
    std::string root = where.out.substr(0, where.out.size() - 1);
    // Equal positions mean that the last part of the path starts with "inkflash-board.": in
    // /tmp/inkflash-board.Ab both are 4. Otherwise a garbled path could pass the next check just
    // because nothing is there.
    EXPECT_EQ(root.find("/inkflash-board."), root.rfind('/'));
    EXPECT_FALSE(Exists(root)) << root;
}

// A run ended at its time limit still removes its temporary board.
TEST(Sandbox, TemporaryBoardIsRemovedAfterATimeLimit) {
    ProcessOptions options;
    // The script prints the board's root first and then sleeps far longer than this limit. The
    // limit must still leave time for the sandbox to start, or there is no path to check.
    options.timeoutSeconds = 2;
    ProcessResult r = RunProcess({SandboxPath(), "--temp", "--", "/bin/sh", "-c",
                                  "dirname $(dirname $(command -v reboot)); sleep 60"},
                                 options);
    EXPECT_TRUE(r.timedOut);
    ASSERT_FALSE(r.out.empty());
    std::string root = r.out.substr(0, r.out.size() - 1);
    EXPECT_FALSE(Exists(root)) << root;
}

TEST(Sandbox, WorksUnprivilegedInAUserNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Board board;
    ProcessResult r = RunSandboxUnprivileged(
        board,
        {"/bin/sh", "-c",
         "id -u; echo 1 > /sys/class/misc/reboot-flag/reboot;"
         "printf X | dd of=/dev/mmcblk0 bs=1 seek=5 conv=notrunc status=none;"
         "cat /proc/1/comm; cat /usr/sbin/reboot | tail -n 1"},
        true);
    // Only a failure whose message names unshare skips the test; other failures go on to the
    // assertion below.
    if (r.exitStatus != 0 && r.err.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "no unprivileged user namespaces here: " << r.err;
    }
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "0\nbash\nexec " + board.Root() + "/bin/reboot \"$@\"\n");
    EXPECT_EQ(board.Read(kRebootFlagAttribute), "1\n");
    EXPECT_EQ(board.ReadRange(kWholeEmmc, 5, 1), "X");
    struct stat st;
    ASSERT_EQ(stat(board.Path(kWholeEmmc).c_str(), &st), 0);
    // From outside the namespace the board's file belongs to uid 65534, though id -u printed 0
    // inside: root there is only a mapping.
    EXPECT_EQ(st.st_uid, 65534u);
}

// The probe is a program of the target: on a cross build it runs under the
// emulator inside the sandbox, which proves that path too.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // As a signed char, 0xff would be negative and index outside digits. Unsigned, it gives
    // digits[15] twice, "ff", the same lowercase form as the probe's %02x.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(RunInBoardTarget, HandsOverArgumentsArgv0PreloadAndEnvironment) {
    Board board;
    // With argv0 empty the program sees its own path as argv[0]. An empty argument must still
    // arrive, shown as a bare "arg:" line, and $HOME must arrive as those five characters, not
    // expanded.
    struct Row {
        std::string argv0;
        std::string preload;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string shownArgv0;
        const char* preloaded;
        const char* value;
    } rows[] = {
        {"", "", {}, {"0", "/mnt/updatesd/update.pkg"}, INKFLASH_SANDBOX_PROBE, "no", "(unset)"},
        {"updater", "", {}, {"1", "", "a b"}, "updater", "no", "(unset)"},
        {"",
         INKFLASH_PROBE_PRELOAD,
         {"PROBE_VALUE=x y"},
         {"$HOME", "\xff\n"},
         INKFLASH_SANDBOX_PROBE,
         "yes",
         "x y"},
        {"./u", INKFLASH_PROBE_PRELOAD, {}, {}, "./u", "yes", "(unset)"},
    };
    for (const auto& row : rows) {
        RunOptions options;
        options.argv0 = row.argv0;
        options.preload = row.preload;
        options.env = row.env;
        std::vector<std::string> argv = {INKFLASH_SANDBOX_PROBE};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ProcessResult r = RunInBoard(board, argv, options);
        std::string expected = "arg:" + Hex(row.shownArgv0) + "\n";
        for (const auto& a : row.args) expected += "arg:" + Hex(a) + "\n";
        expected += std::string("preloaded=") + row.preloaded +
                    "\nsandbox=yes\nPROBE_VALUE=" + row.value + "\n";
        EXPECT_EQ(r.out, expected) << r.err;
        // The probe returns its argc, so the status is one more than the row's arguments: 3 for
        // the first row.
        EXPECT_EQ(r.exitStatus, static_cast<int>(argv.size()));
    }
}

}  // namespace
}  // namespace inkflash::test
