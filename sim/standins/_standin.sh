# shellcheck shell=bash
# Common part of the platform stand-ins; sourced by each of them.
# Each call is recorded as BOARD/log/calls/NNNN-TOOL: its arguments, each
# terminated by a NUL byte, so any byte survives. NNNN is one sequence across
# all tools. BOARD/conf/TOOL.env asks for the environment too (NNNN-TOOL.env,
# NUL-terminated NAME=VALUE entries, exactly as the tool received them); a
# tool that defines standin_note records more of its own (NNNN-TOOL.read);
# BOARD/conf/TOOL.status holds an exit status to give after recording;
# BOARD/conf/TOOL.missing makes the tool behave as not installed (exit 127,
# nothing recorded). Outside the device sandbox and the emulated board a
# stand-in refuses (exit 126, nothing recorded).
#
# The board is found from the tool's own path, never from the environment:
# the updater puts lines from the update card into its environment.
standin_board=$(cd "$(dirname "$0")/.." && pwd)
standin_tool=$(basename "$0")

standin_record() {
    local calls="$standin_board/log/calls" n
    # Calls may overlap (a tool run in the background); the lock keeps the
    # sequence free of gaps and doubles.
    exec 9> "$standin_board/log/.calls.lock"
    flock 9
    n=$(find "$calls" -maxdepth 1 -type f ! -name '*.env' ! -name '*.read' | wc -l)
    standin_call=$(printf '%s/%04d-%s' "$calls" $((n + 1)) "$standin_tool")
    if [ -e "$standin_board/conf/$standin_tool.env" ]; then
        cat "/proc/$$/environ" > "$standin_call.env"
    fi
    if [ $# -gt 0 ]; then printf '%s\0' "$@" > "$standin_call"; else : > "$standin_call"; fi
    if command -v standin_note > /dev/null; then standin_note "$@" > "$standin_call.read"; fi
    exec 9>&-
}

standin_begin() {
    # The device paths a stand-in is given are the host's own devices
    # anywhere but on a simulated reader.
    if [ ! -e /dev/.inkflash-sandbox ] && [ ! -e /run/inkflash-board ]; then
        echo "$standin_tool: runs only on a simulated reader (device sandbox or emulated board)" >&2
        exit 126
    fi
    if [ -e "$standin_board/conf/$standin_tool.missing" ]; then
        echo "$standin_tool: not found" >&2
        exit 127
    fi
    standin_record "$@"
    if [ -e "$standin_board/conf/$standin_tool.status" ]; then
        exit "$(cat "$standin_board/conf/$standin_tool.status")"
    fi
}
