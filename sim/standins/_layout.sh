# shellcheck shell=sh disable=SC2034  # read by the scripts that source it
# The reader's partition layout; sourced by both mbr stand-ins (the sandbox's
# under bash, the emulated board's under dash) and by _partitions.sh.

# Sectors at the end of the eMMC that belong to the reserved area; no partition
# may reach into them.
board_reserved_sectors=47112
board_first_sector=2048
board_label_id=0x494e4b46

# board_layout SECTORS: the first partition (FAT, the books) from sector 2048
# over half the room rounded down to 1 MiB, the second (the file system image)
# from there up to the reserved area. Sets p1_start, p1_size, p2_start and
# p2_size; fails when the room does not hold two partitions of 1 MiB.
board_layout() {
    room_end=$(($1 - board_reserved_sectors))
    room=$((room_end - board_first_sector))
    [ "$room" -ge $((2 * board_first_sector)) ] || return 1
    p1_start=$board_first_sector
    p1_size=$((room / 2 / board_first_sector * board_first_sector))
    p2_start=$((p1_start + p1_size))
    p2_size=$((room_end - p2_start))
}

# board_table P1_START P1_SECTORS P2_START P2_SECTORS: the two partitions as
# sfdisk reads a table, with the fixed disk identifier.
board_table() {
    printf 'label: dos\nlabel-id: %s\nunit: sectors\n\n' "$board_label_id"
    printf 'start=%s, size=%s, type=c\n' "$1" "$2"
    printf 'start=%s, size=%s, type=83\n' "$3" "$4"
}
