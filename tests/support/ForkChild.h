#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

namespace inkflash::test {

// fork() for the single-threaded tests that run a child in-process. Under
// qemu-arm on newer host kernels the child of glibc's fork() dies of SIGSEGV
// in glibc's own child set-up, before fork() returns; a bare clone with only
// SIGCHLD runs. A single-threaded child needs none of that set-up (atfork
// handlers, lock resets, the robust list). Native builds keep fork(), which
// the sanitizers intercept.
inline pid_t ForkChild() {
#if defined(__arm__)
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    return fork();
#endif
}

}  // namespace inkflash::test
