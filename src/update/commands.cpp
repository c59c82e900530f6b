#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "update/updater.h"

namespace {

constexpr int kCommandLineSize = 256;
constexpr int kCommandNotRun = -12;

// The children write to the same console; without the flush their lines would
// come before ours whenever stdout is a pipe.
int RunThroughShell(const char* command) {
    std::fflush(stdout);
    return std::system(command);
}

// No child, or the shell could not run the command (127 is also "not found").
bool AttemptFailed(int status) {
    return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

int RunReportingFailure(char* command) {
    int result = RunCmd(command);
    if (result < 0) std::printf("run %s error\n", command);
    return result;
}

}  // namespace

int RunBoardCommand(const char* command) {
    return RunThroughShell(command);
}

int RunCmd(char* cmd) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int status = RunThroughShell(cmd);
        if (!AttemptFailed(status)) return status;
        sleep(1);
    }
    return kCommandNotRun;
}

int MBR(int mode) {
    char command[kCommandLineSize] = {};
    std::snprintf(command, sizeof command, inkflash::kPartitionCommandFormat, inkflash::kWholeEmmc,
                  g_mmcblk);
    int result = RunReportingFailure(command);
    if (result < 0) return result;
    // The partition nodes need a moment to settle before they are formatted.
    sleep(1);
    if (mode == 0) return 1;

    std::memset(command, 0, sizeof command);
    std::snprintf(command, sizeof command, inkflash::kFormatCommandFormat, inkflash::kWholeEmmc);
    result = RunReportingFailure(command);
    return result < 0 ? result : 1;
}

int HasReboot() {
    char flag = 0;
    // An attribute that cannot be opened reads as a flag that is not set.
    if (FILE* attribute = std::fopen(inkflash::kRebootFlagAttribute, "r")) {
        if (std::fread(&flag, 1, 1, attribute) != 1) flag = 0;
        std::fclose(attribute);
    }
    std::printf("reboot flag = %c \n", flag);
    return flag == '1' ? 1 : 0;
}
