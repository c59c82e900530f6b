# Common part of the platform stand-ins; sourced by each of them.
# Each call is recorded as BOARD/log/calls/NNNN-TOOL: its arguments, each
# terminated by a NUL byte, so any byte survives. BOARD/conf/TOOL.env asks
# for the environment too (NNNN-TOOL.env, NUL-separated); BOARD/conf/TOOL.status
# holds an exit status to give; BOARD/conf/TOOL.missing makes the tool behave
# as not installed (exit 127).
standin_board=$(cd "$(dirname "$0")/.." && pwd)
standin_tool=$(basename "$0")

standin_record() {
    local calls="$standin_board/log/calls" n
    n=$(find "$calls" -maxdepth 1 -type f ! -name '*.env' | wc -l)
    standin_call=$(printf '%s/%04d-%s' "$calls" $((n + 1)) "$standin_tool")
    if [ $# -gt 0 ]; then printf '%s\0' "$@" > "$standin_call"; else : > "$standin_call"; fi
    if [ -e "$standin_board/conf/$standin_tool.env" ]; then
        env -0 > "$standin_call.env"
    fi
}

standin_begin() {
    if [ -e "$standin_board/conf/$standin_tool.missing" ]; then
        echo "$standin_tool: not found" >&2
        exit 127
    fi
    standin_record "$@"
    if [ -e "$standin_board/conf/$standin_tool.status" ]; then
        exit "$(cat "$standin_board/conf/$standin_tool.status")"
    fi
}
