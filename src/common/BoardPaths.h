// The board's fixed paths and the fixed shell commands the updater runs.
#pragma once

namespace inkflash {

constexpr const char* kFramebufferDevice = "/dev/fb0";
constexpr const char* kWholeEmmc = "/dev/mmcblk0";
constexpr const char* kFatPartition = "/dev/mmcblk0p1";  // the one mkdosfs formats
constexpr const char* kFileSystemPartition = "/dev/mmcblk0p2";
constexpr const char* kSectorCountAttribute = "/sys/block/mmcblk0/size";
constexpr const char* kRebootFlagAttribute = "/sys/class/misc/reboot-flag/reboot";
constexpr const char* kLedBrightnessAttribute =
    "/sys/devices/platform/dorvu-leds/leds/axp192-led-classdev/brightness";
// The final slash lets a file name be appended directly.
constexpr const char* kCardFolder = "/mnt/updatesd/";
constexpr const char* kVoltageAdjustMarker = "/mnt/updatesd/chvolt.txt";
constexpr const char* kWaveformConfigName = "wfconf.ini";

// Repeats the path in kLedBrightnessAttribute, as does the next command; a change there has to be
// made here too.
constexpr const char* kLedLevel5Command =
    "echo 5 > /sys/devices/platform/dorvu-leds/leds/axp192-led-classdev/brightness";
constexpr const char* kLedLevel3Command =
    "echo 3 > /sys/devices/platform/dorvu-leds/leds/axp192-led-classdev/brightness";
constexpr const char* kRebootCommand = "reboot";
// Both flag commands repeat the path in kRebootFlagAttribute.
constexpr const char* kRebootFlagSetCommand = "echo 1 > /sys/class/misc/reboot-flag/reboot";
constexpr const char* kRebootFlagClearCommand = "echo 0 > /sys/class/misc/reboot-flag/reboot";
// Takes a string, then an int: "/dev/mmcblk0" and 1024 give "mbr -f /dev/mmcblk0 -s 1024 -w".
constexpr const char* kPartitionCommandFormat = "mbr -f %s -s %d -w";
// Takes the whole device, not the partition: "/dev/mmcblk0" becomes "mkdosfs /dev/mmcblk0p1", the
// path in kFatPartition.
constexpr const char* kFormatCommandFormat = "mkdosfs %sp1";
constexpr const char* kWaveformTool = "update-wf";

}  // namespace inkflash
