// Names that wfconf.ini may not set, written out apart from the updater's own
// table, so that a name that goes missing there shows. A name that stands for
// a whole family (LD_*, MALLOC_*, BASH_FUNC_*, LUA_INIT*, ...) is given by
// members of it.
#pragma once

namespace inkflash::test {

// Grouped by who reads the name, each group packed: kept as laid out.
// clang-format off
constexpr const char* kUnsafeCardNames[] = {
    // glibc: what it drops from the environment of a privileged program
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LD_AUDIT", "LD_DEBUG",
    "LD_DEBUG_OUTPUT", "LD_DYNAMIC_WEAK", "LD_HWCAP_MASK", "LD_LIBRARY_PATH", "LD_ORIGIN_PATH",
    "LD_PRELOAD", "LD_PROFILE", "LD_SHOW_AUXV", "LD_USE_LOAD_BIAS", "LD_BIND_NOW", "LOCALDOMAIN",
    "LOCPATH", "MALLOC_TRACE", "MALLOC_CHECK_", "MALLOC_ARENA_MAX", "NIS_PATH", "NLSPATH",
    "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR",
    // shells: start-up files, options, tracing, lookup
    "PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "BASH_COMPAT",
    "BASH_LOADABLES_PATH", "BASH_XTRACEFD", "BASH_FUNC_reboot%%", "PS4", "CDPATH", "GLOBIGNORE",
    "EXECIGNORE", "POSIXLY_CORRECT", "PROMPT_COMMAND", "FPATH", "ZDOTDIR",
    // interpreters: start-up hooks, options and module paths
    "PERL5OPT", "PERL5LIB", "PERLLIB", "PERL5DB", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP",
    "PYTHONINSPECT", "PYTHONUSERBASE", "PYTHONWARNINGS", "PYTHONBREAKPOINT", "RUBYOPT", "RUBYLIB",
    "NODE_OPTIONS", "NODE_PATH", "LUA_INIT", "LUA_INIT_5_4", "LUA_PATH", "LUA_PATH_5_3",
    "LUA_CPATH", "TCLLIBPATH",
};
// clang-format on

}  // namespace inkflash::test
