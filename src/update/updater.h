// Update control: start-up, the run sequence, the module update sequence,
// the waveform step and the outside commands.
#pragma once

class BuiltinInfoGetter;
class UpdatePackageInfoGetter;
namespace inkflash {
struct SignedPackage;
struct ReleaseCardFiles;
}  // namespace inkflash

// Size of the eMMC in 512-byte sectors, read once at start-up.
extern int g_mmcblk;
extern BuiltinInfoGetter* g_builtinInfo;
extern UpdatePackageInfoGetter* g_updatePackageInfo;

// The device program: start-up checks, then the run sequence. Returns the
// exit status (or ends the process itself where the run says so).
int UpdaterMain(int argc, char** argv);

// Applies the package at `updateFile`. 1 when it was opened; -15 when not;
// 0 when the package was refused before anything was written (a keyed
// updater's downgrade decision). On the mid-update reboot the process ends
// with status 0. Without `signedPackage`: as an unkeyed updater.
int Update(int factoryMode, char* updateFile, const inkflash::SignedPackage& signedPackage);
int Update(int factoryMode, char* updateFile);

// Hands waveform files named by the card's wfconf.ini to update-wf; a keyed
// build holds them to the release's card files.
void UpdateWaveform(const inkflash::ReleaseCardFiles& release);

// Runs `cmd` through the shell, once more after a second when it could not
// run. The first status that was not a failure, or -12.
int RunCmd(char* cmd);
// Factory partitioning: mbr, then (mode != 0) mkdosfs on the first partition.
int MBR(int mode);
// 1 when the reboot flag's first byte is '1'.
int HasReboot();

// A fixed board command (LED, reboot flag, reboot): once through the shell, its
// status not consulted by the callers.
int RunBoardCommand(const char* command);
