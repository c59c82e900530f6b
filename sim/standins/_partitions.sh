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

# The kernel's list of block devices and partitions, read once from start to
# end. Read line by line (bash's `read` takes 4 KiB and seeks back to the
# line's end), the kernel makes the list afresh at every seek, and while
# other boards add or drop partitions a line comes torn; read straight
# through (the kernel hands out at most a page per read) a line can still
# come twice or not at all, never torn.
board_partition_list() {
    cat /proc/partitions
}

# Sectors of a block node; nothing when it does not open.
board_node_sectors() {
    blockdev --getsz "$1" 2>/dev/null
}

# The major number of the kernel's extended device numbers (partitions past
# the loop driver's own minors get theirs).
board_extended_major() {
    local major name
    while read -r major name; do
        [ "$name" = blkext ] && { echo "$major"; return; }
    done < /proc/devices
    echo 259
}

# True when NODE is a block node MAJOR:MINOR of SECTORS sectors.
board_node_is() {
    local node=$1 major=$2 minor=$3 sectors=$4 rdev
    [ -b "$node" ] || return 1
    rdev=$(stat -c '%t %T' "$node") || return 1
    [ "$((0x${rdev% *}))" = "$major" ] && [ "$((0x${rdev#* }))" = "$minor" ] || return 1
    [ "$(board_node_sectors "$node")" = "$sectors" ]
}

# Block nodes BOARD/dev/NAMEp1 and NAMEp2 for the partitions of the board's
# loop device, numbered as the kernel lists them in /proc/partitions (the one
# view of them inside the device sandbox, whose /sys is the board's). Only
# lines of the board's own loop device count: its name, and the loop
# driver's major (that of BOARD/dev/NAME) or the extended one. Each node is
# checked once made (its size against the list's) and made again when wrong;
# while other boards add or drop partitions the list is read again until
# both nodes are right.
board_make_partition_nodes() {
    local board=$1 name=$2 loop own extended reading list major minor blocks part node ok
    loop=$(basename "$(cat "$board/conf/loop-device")")
    own=$(stat -L -c %t "$board/dev/$name") && own=$((0x$own))
    extended=$(board_extended_major)
    for reading in 1 2 3 4 5 6 7 8 9 10; do
        list=$(board_partition_list)
        while read -r major minor blocks part; do
            case $part in "$loop"p[0-9]*) ;; *) continue ;; esac
            [ "$major" = "$own" ] || [ "$major" = "$extended" ] || continue
            node=$board/dev/${name}p${part#"$loop"p}
            board_node_is "$node" "$major" "$minor" $((blocks * 2)) && continue
            rm -f "$node"
            mknod -m 600 "$node" b "$major" "$minor"
            board_node_is "$node" "$major" "$minor" $((blocks * 2)) || rm -f "$node"
        done <<< "$list"
        ok=1
        for node in "$board/dev/${name}p1" "$board/dev/${name}p2"; do
            [ -b "$node" ] && [ -n "$(board_node_sectors "$node")" ] || ok=0
        done
        [ "$ok" = 1 ] && return 0
        [ "$reading" = 10 ] || sleep 0.1
    done
    echo "no partitions of $loop in /proc/partitions" >&2
    return 1
}
