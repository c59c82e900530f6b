# shellcheck shell=bash
# Partition tables and partition devices of a board; sourced by make-board and
# by the mbr stand-in. A board is file-backed (every device a regular file) or
# backed by a loop device (conf/loop-device names it; the device nodes in dev/
# are block nodes of that loop device and its partitions).

# shellcheck source=sim/standins/_layout.sh
. "$(dirname "${BASH_SOURCE[0]}")/_layout.sh"

board_is_loop() { [ -e "$1/conf/loop-device" ]; }

# Size of a device file or block device in 512-byte sectors.
board_device_sectors() {
    if [ -b "$1" ]; then
        blockdev --getsz "$1"
    else
        echo $(($(stat -c %s "$1") / 512))
    fi
}

# Writes a DOS partition table with two partitions to DEVICE, and nothing but
# its first sector: the kernel is not told (it has no DOS parser here; a
# reread would drop the partitions) and no signature elsewhere is wiped.
#   board_write_table DEVICE P1_START P1_SECTORS P2_START P2_SECTORS
board_write_table() {
    sfdisk --no-reread --no-tell-kernel --wipe never --wipe-partitions never -q "$1" > /dev/null <<TABLE
$(board_table "$2" "$3" "$4" "$5")
TABLE
}

# Makes the partition devices under BOARD/dev match DEVICE's table: for a
# loop board the kernel's partitions are added afresh with partx and block
# nodes made for them; for a file-backed board pN becomes a new zero-filled
# file of the partition's size (a separate file, not a view of DEVICE).
# NAME is the whole device's name in BOARD/dev (mmcblk0).
#   board_refresh_partitions BOARD DEVICE NAME P1_SECTORS P2_SECTORS
board_refresh_partitions() {
    local board=$1 device=$2 name=$3
    rm -f "$board/dev/${name}p"[0-9]*
    if board_is_loop "$board"; then
        partx -d --nr 1:4 "$device" 2>/dev/null || true
        partx -a "$device"
        board_make_partition_nodes "$board" "$name"
    else
        truncate -s $(($4 * 512)) "$board/dev/${name}p1"
        truncate -s $(($5 * 512)) "$board/dev/${name}p2"
    fi
}

# Block nodes BOARD/dev/NAMEp1 and NAMEp2 for the partitions of the board's
# loop device, numbered as the kernel lists them in /proc/partitions (the one
# view of them inside the device sandbox, whose /sys is the board's). The
# kernel hands that list out in pieces: while other boards add or drop
# partitions, a line can come twice or not at all in one reading, so a node
# already made is kept and the list is read again until both are there.
board_make_partition_nodes() {
    local board=$1 name=$2 loop major minor part node reading
    loop=$(basename "$(cat "$board/conf/loop-device")")
    for reading in 1 2 3 4 5 6 7 8 9 10; do
        while read -r major minor _ part; do
            case $part in
                "$loop"p[0-9]*)
                    node=$board/dev/${name}p${part#"$loop"p}
                    [ -e "$node" ] || mknod -m 600 "$node" b "$major" "$minor" ;;
            esac
        done < /proc/partitions
        [ -e "$board/dev/${name}p1" ] && [ -e "$board/dev/${name}p2" ] && return 0
        [ "$reading" = 10 ] || sleep 0.1
    done
    echo "no partitions of $loop in /proc/partitions" >&2
    return 1
}
