// Linked into every test program of the ThreadSanitizer build only: child processes are started
// with fork() instead of a clone() that shares the parent's memory.
//
// QProcess starts its children with clone(CLONE_VM | CLONE_VFORK): until it runs exec, the child
// executes inside the parent's memory, on the parent thread's ThreadSanitizer state, and the
// runtime's calls it makes there (close, dup2, sigaction, ...) leave that state unsound. After one
// such start the runtime reports races on data that a mutex or a condition variable guards (two
// threads handing a flag over under a std::mutex are enough). fork() is a call the runtime
// prepares for, and the child gets a copy of the memory instead, so the parent's state stays sound.
// Other programs, and the other builds, keep the clone() of the C library.

#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    pid_t* parentTid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* childTid = va_arg(ap, pid_t*);
    va_end(ap);
    if ((flags & CLONE_VM) == 0 || (flags & CLONE_THREAD) != 0) {
        using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto real = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
        return real(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    if (pid < 0)
        return -1;
    if (flags & CLONE_PIDFD) {
        // The caller waits on the child through this descriptor; the child cannot have been
        // reaped yet (only its parent reaps it), so it is found even when it already ended.
        const long fd = syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        *reinterpret_cast<int*>(parentTid) = static_cast<int>(fd);
    }
    return pid;
}
