/*
 * Runs a program to its end, collects its output up to given limits, and kills its process group
 * when the program exits or the context ends. runProcess prepares the path and argument arrays
 * before the fork, the child sets itself up and execs, and a third pipe tells the parent if that
 * failed. The parent then waits on both output pipes and the exit together. It reaps the child
 * last, so the process number stays valid for the kills.
 */
#include "toolkit/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "toolkit/fs.h"

namespace dv::toolkit {
namespace {

// Owns one descriptor and closes it at the end of the scope. reset() leaves -1 behind, so closing
// early and again in the destructor is harmless.
struct FdGuard {
    int fd = -1;
    ~FdGuard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// What the child writes to the parent when it cannot get as far as the new
// program; a successful exec closes the pipe instead.
struct ChildFailure {
    int stage;  // kStageChdir, kStageExec
    int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

std::string lookPath(const std::string& file, const std::vector<std::string>& env) {
    // A name with a slash is taken as a path without a check; if it is wrong, execve reports it.
    if (file.find('/') != std::string::npos) return file;
    std::string path;
    bool found = false;
    // Searches the PATH the child will get, not the parent's own. The loop runs on, so the last of
    // several entries wins.
    for (const auto& entry : env)
        if (entry.rfind("PATH=", 0) == 0) {
            path = entry.substr(5);
            found = true;
        }
    if (!found) {
        const char* own = std::getenv("PATH");
        path = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    // The `<=` admits an empty last element, which stands for the current directory: in "/bin:"
    // the second round starts at 5, the size.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
        struct stat st{};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

void closeFrom(int first, int last, int fallbackLimit) {
    // Happens when `fail` is 3 and nothing lies between it and the standard streams.
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
    // Where the system call is missing or fails, descriptors are closed one by one, up to the
    // limit so the loop stays finite.
    for (int fd = first; fd <= last && fd < fallbackLimit; ++fd) ::close(fd);
}

// Between fork and exec: async-signal-safe calls only (the parent has other
// threads, whose locks may be held in this copy of the address space).
[[noreturn]] void childMain(pid_t parent, int in, int out, int err, int fail, const char* dir, const char* path,
                            char* const* argv, char* const* envp, int fdLimit) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above

    // An ignored SIGPIPE and a blocked signal mask both survive exec, so the new program would
    // inherit them from the parent.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift every source above 2 first, so no dup2 below overwrites another.
    int* sources[] = {&in, &out, &err, &fail};
    // The lifted copies close at exec, while dup2 leaves 0, 1 and 2 open across it.
    for (int* fd : sources)
        if (*fd < 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);

    // Saves errno before the write can change it. _exit skips the exit handlers and stdio buffers
    // copied from the parent, which would otherwise run or be flushed twice.
    auto report = [&](int stage) {
        ChildFailure f{stage, errno};
        ssize_t ignored = ::write(fail, &f, sizeof f);
        (void)ignored;
        ::_exit(127);
    };
    // An empty `dir` keeps the parent's directory.
    if (dir[0] != '\0' && ::chdir(dir) != 0) report(kStageChdir);
    // Closes everything above 2 except `fail`, which has to stay open to report a failed exec.
    closeFrom(3, fail - 1, fdLimit);
    closeFrom(fail + 1, ~0u >> 1, fdLimit);
    ::execve(path, argv, envp);
    // execve returns only on failure.
    report(kStageExec);
    ::_exit(127);
}

}  // namespace

// The order matters: a run killed because its context ended reports the context, not the signal.
// The signal is tested before the exit code, because a killed program has no exit code. Empty
// means success.
std::string ProcessResult::errorText() const {
    if (!startError.empty()) return startError;
    if (contextEnded) return contextExpired ? "context deadline exceeded" : "context canceled";
    if (signal == SIGKILL) return "signal: killed";
    if (signal != 0) return "signal: " + std::to_string(signal);
    if (exitCode < 0) return "exit status unknown";
    if (exitCode != 0) return "exit status " + std::to_string(exitCode);
    return {};
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, const llm::Context& ctx, const ProcessCaps& caps) {
    using Clock = llm::Context::Clock;
    ProcessResult result;
    if (argv.empty()) {
        result.startError = "start: no program";
        return result;
    }
    const std::string& name = argv[0];
    if (ctx.done()) {
        result.contextEnded = true;
        // Done without being cancelled means the deadline has passed.
        result.contextExpired = !ctx.cancelled();
        return result;
    }
    std::string path = lookPath(name, env);
    if (path.empty()) {
        result.startError = "start " + name + ": executable file not found in PATH";
        return result;
    }

    // Everything the child needs is made here: after fork it may not allocate.
    std::vector<char*> argvp;
    // These pointers lead into `argv` and `env`, which outlive the call; both arrays end with the
    // null execve requires.
    for (const auto& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    rlimit lim{};
    // Bounds the fallback loop that closes descriptors: the soft limit, at most 1048576, or 65536
    // when it is unlimited or unreadable.
    int fdLimit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                      : 1 << 16;

    auto startFailed = [&](const std::string& what, int err) {
        result.startError = "start " + name + ": " + what + errnoText(err);
        return result;
    };
    FdGuard outR, outW, errR, errW, failR, failW, devnull;
    int p[2];
    // O_CLOEXEC keeps programs started by other threads from inheriting the write ends, which
    // would hold back the end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return startFailed("pipe: ", errno);
    outR.fd = p[0], outW.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return startFailed("pipe: ", errno);
    errR.fd = p[0], errW.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return startFailed("pipe: ", errno);
    failR.fd = p[0], failW.fd = p[1];
    devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull.fd < 0) return startFailed("open /dev/null: ", errno);

    // Taken before the fork, so the child can tell whether its parent is still the same process.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return startFailed("fork: ", errno);
    if (pid == 0)
        childMain(parent, devnull.fd, outW.fd, errW.fd, failW.fd, dir.c_str(), path.c_str(), argvp.data(),
                  envp.data(), fdLimit);

    // Also here, so the group exists before any kill below whichever runs first.
    ::setpgid(pid, pid);
    // The parent must drop its write ends, or its reads would never see an end of file; the
    // failure pipe's loop below would hang first.
    devnull.reset();
    outW.reset();
    errW.reset();
    failW.reset();

    // False when the status is lost (SIGCHLD ignored by someone else): the
    // run then counts as failed, never as a success.
    auto reap = [&](int& status) {
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return false;
        return true;
    };
    int status = 0;

    ChildFailure failure{};
    size_t got = 0;
    // Blocks until exec closes the pipe, where read returns 0, or a whole failure record has
    // arrived.
    while (got < sizeof failure) {
        ssize_t n = ::read(failR.fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof failure) {
        // The child is exiting after its report; waiting for it here leaves no zombie.
        reap(status);
        if (failure.stage == kStageChdir) return startFailed("chdir " + dir + ": ", failure.err);
        return startFailed("", failure.err);
    }
    failR.reset();

    FdGuard pidfd;
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the process exits, so poll can wait for it beside the pipes.
    // If it stays -1, the loop asks waitid instead.
    pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif

    bool exited = false;
    // Acts once. Killing the group also closes the write ends its members still hold, so the pipes
    // can reach their end.
    auto leaderExited = [&] {
        if (exited) return;
        exited = true;
        // git's helpers must not outlive it. The leader is not reaped yet, so
        // the group's number cannot have been handed to anyone else.
        ::kill(-pid, SIGKILL);
    };
    char buf[65536];
    // Does one read per call, so a busy pipe cannot starve the other. Reading goes on past the
    // cap, as a child facing a full pipe would block.
    auto drain = [&](FdGuard& fd, std::string& into, size_t cap, bool* truncated) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            fd.reset();
            return;
        }
        // With a cap of 10, 8 bytes held and 5 read, 2 are kept and the rest is marked as
        // truncated. The inner min keeps the subtraction from wrapping.
        size_t keep = std::min(static_cast<size_t>(n), cap - std::min(cap, into.size()));
        into.append(buf, keep);
        if (keep < static_cast<size_t>(n) && truncated) *truncated = true;
    };

    // Needs all three: a program may close its outputs and run on, or exit with output still
    // unread.
    while (outR.fd >= 0 || errR.fd >= 0 || !exited) {
        // The leader is also killed by its own number, in case it is not in the group. Output read
        // so far stays in the result.
        if (ctx.done()) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap(status);
            result.contextEnded = true;
            result.contextExpired = !ctx.cancelled();
            return result;
        }
        // WNOWAIT leaves the child unreaped, so its number stays reserved; si_pid remains 0 while
        // it still runs.
        if (!exited && pidfd.fd < 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                leaderExited();
        }
        // Cancellation has no wake-up of its own: look again every slice.
        auto slice = std::chrono::milliseconds(pidfd.fd < 0 && !exited ? 10 : 100);
        if (auto d = ctx.deadline()) {
            // Rounding up and the minimum of 1 ms keep poll from spinning just before the
            // deadline: 0.4 ms becomes 1, while 250 ms is cut to the slice.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now());
            slice = std::clamp(left, std::chrono::milliseconds(1), slice);
        }
        pollfd fds[3];
        // Rebuilt each round because closed descriptors drop out; -1 means not polled this time.
        int count = 0, outAt = -1, errAt = -1, pidAt = -1;
        if (outR.fd >= 0) outAt = count, fds[count++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) errAt = count, fds[count++] = {errR.fd, POLLIN, 0};
        if (!exited && pidfd.fd >= 0) pidAt = count, fds[count++] = {pidfd.fd, POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(slice.count()));
        // A timeout or an interrupted poll goes back to the context check.
        if (ready <= 0) continue;
        // Takes any event, not just POLLIN: a closed pipe may show only a hang-up, and the read
        // that then returns 0 closes our end.
        if (outAt >= 0 && fds[outAt].revents) drain(outR, result.out, caps.maxStdout, &result.outTruncated);
        if (errAt >= 0 && fds[errAt].revents) drain(errR, result.err, caps.maxStderr, nullptr);
        if (pidAt >= 0 && fds[pidAt].revents) leaderExited();
    }

    if (!reap(status)) return result;  // exitCode stays -1
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace dv::toolkit
