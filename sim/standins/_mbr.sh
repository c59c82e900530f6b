# shellcheck shell=sh disable=SC2034  # read by the scripts that source it
# The command line of both mbr stand-ins (the sandbox's under bash, the
# emulated board's under dash):
#
#   mbr -f DEVICE -s SECTORS [-w]

mbr_usage() {
    echo "usage: mbr -f DEVICE -s SECTORS [-w]" >&2
    exit 2
}

mbr_fail() {
    echo "mbr: $*" >&2
    exit 1
}

# mbr_options ARGS...: sets device, sectors and write (1 with -w, else 0). An
# option without its value, or a command line without a device or a sector
# count, ends the stand-in with the usage line. Returns 1 at an option it does
# not know, named in mbr_unknown: each stand-in refuses that in its own words.
mbr_options() {
    device='' sectors='' write=0
    while [ $# -gt 0 ]; do
        case $1 in
            -f) [ $# -ge 2 ] || mbr_usage; device=$2; shift 2 ;;
            -s) [ $# -ge 2 ] || mbr_usage; sectors=$2; shift 2 ;;
            -w) write=1; shift ;;
            *) mbr_unknown=$1; return 1 ;;
        esac
    done
    if [ -z "$device" ] || [ -z "$sectors" ]; then mbr_usage; fi
}
