#include "childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

// glibc's own name of clone(), the same function: ThreadSanitizer intercepts
// clone() and takes a child that shares our memory and runs only until its
// exec for a fork, which it refuses in a program with threads.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// Linux 5.2's flag, which older C libraries' <sched.h> lack.
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace {

// glibc 2.36 declares pidfd_open only in <sys/pidfd.h>, which older
// toolchains lack; the system call itself is all that is needed.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// What the child of start() needs, all made before the clone. The child
// shares the parent's memory and the parent waits until the child has
// exec'd or failed (CLONE_VM | CLONE_VFORK, as posix_spawn does it inside
// glibc), so nothing is copied and the parent never runs beside it.
struct spawnChild {
  // Each is the child's end of a pipe, or -1 for none.
  int stdoutFd;
  int stderrFd;
  int stdinFd;
  char* const* argv;
  // What made the start fail, written by the child before it exits: the
  // parent reads it once clone() has returned.
  volatile int error;
};

// Only raw system calls in the child: it runs on memory it shares with the
// parent, so no libc function that could take a lock, allocate, or be
// intercepted by a sanitizer (whose state the parent would then see
// changed) may run. A kernel sigaction of all zeros is SIG_DFL with no
// flags and an empty mask.
long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return syscall(number, a, b, c, d); }

// Whether any signal has a handler, looked at once: the service takes its
// signals through signalfd and installs none, and then the clone needs no
// blocking of every signal around it (two system calls per scan). A handler
// installed after the first start() must be installed before it instead.
bool hasSignalHandlers() {
  static const bool any = [] {
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (sigaction(signal, nullptr, &action) != 0) continue;
      if ((action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN))
        return true;
    }
    return false;
  }();
  return any;
}

[[noreturn]] void childFailed(spawnChild& child) {
  child.error = errno;
  syscall(SYS_exit, 127);
  __builtin_unreachable();
}

// Puts `childEnd` in place as `target` for the exec, blocking: the pipe was
// made with O_NONBLOCK for the parent's end, and the flag sits on each end's
// open file description, which only the child's process keeps.
bool placeChildEnd(int childEnd, int target) {
  if (childEnd < 0) return true;
  if (childEnd == target) {
    if (rawCall(SYS_fcntl, target, F_SETFD, 0) != 0) return false;
  } else if (rawCall(SYS_dup3, childEnd, target, 0) < 0) {
    return false;
  }
  return rawCall(SYS_fcntl, target, F_SETFL, 0) == 0;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int runChild(void* argument) {
  spawnChild& child = *static_cast<spawnChild*>(argument);
  // Every signal to its default, as POSIX_SPAWN_SETSIGDEF does; the calls
  // for SIGKILL and SIGSTOP fail harmlessly. No handler of the parent's can
  // run on the shared memory before they are all reset: there is none, or
  // the parent blocked every signal before the clone.
  const unsigned long defaultAction[4] = {0, 0, 0, 0};
  for (long signal = 1; signal < NSIG; ++signal)
    rawCall(SYS_rt_sigaction, signal, reinterpret_cast<long>(defaultAction), 0, NSIG / 8);
  if (rawCall(SYS_setpgid, 0, 0) != 0) childFailed(child);
  // Every child reads /dev/null, never the service's standard input, unless
  // it is given a pipe of its own.
  const long devNull = rawCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY | O_CLOEXEC);
  if (devNull < 0) childFailed(child);
  if (devNull != STDIN_FILENO && rawCall(SYS_dup3, devNull, STDIN_FILENO, 0) < 0) childFailed(child);
  if (devNull == STDIN_FILENO && rawCall(SYS_fcntl, STDIN_FILENO, F_SETFD, 0) != 0) childFailed(child);
  if (!placeChildEnd(child.stdoutFd, STDOUT_FILENO) || !placeChildEnd(child.stderrFd, STDERR_FILENO) ||
      !placeChildEnd(child.stdinFd, STDIN_FILENO))
    childFailed(child);
  const unsigned long emptyMask = 0;
  rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&emptyMask), 0, NSIG / 8);
  rawCall(SYS_execve, reinterpret_cast<long>(child.argv[0]), reinterpret_cast<long>(child.argv),
          reinterpret_cast<long>(environ));
  childFailed(child);
}

void closePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

std::optional<childProcess> childProcess::start(const std::string& command, bool captureStdout, bool pipeStdin,
                                                bool captureStderr, bool readWithoutBlocking) {
  int outputFds[2] = {-1, -1};
  int errorFds[2] = {-1, -1};
  int inputFds[2] = {-1, -1};
  // Close-on-exec: no other child, scan or follower, may hold either end,
  // or the watcher would never see the end of the stream (and a child
  // reading our input pipe would never see its end). O_NONBLOCK at once,
  // when asked for, instead of an fcntl per end; the child clears it on its
  // own end.
  const int outputFlags = O_CLOEXEC | (readWithoutBlocking ? O_NONBLOCK : 0);
  if ((captureStdout && pipe2(outputFds, outputFlags) != 0) || (captureStderr && pipe2(errorFds, outputFlags) != 0) ||
      (pipeStdin && pipe2(inputFds, O_CLOEXEC) != 0)) {
    const int saved = errno;
    closePipe(outputFds);
    closePipe(errorFds);
    closePipe(inputFds);
    errno = saved;
    return std::nullopt;
  }

  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};
  spawnChild child{outputFds[1], errorFds[1], inputFds[0], argv, 0};
  // The child runs on this stack, below the frame, while this thread waits
  // for its exec: enough for a few system calls, under a sanitizer too.
  alignas(64) char stack[64 * 1024];
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  const bool blockSignals = hasSignalHandlers();
  if (blockSignals) pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  pid_t pid = __clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &child, &pidfd);
  if (pid < 0 && errno == EINVAL) {
    // A kernel without pidfds (before 5.2): the owner polls reap().
    pidfd = -1;
    pid = __clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  }
  int error = pid < 0 ? errno : child.error;
  if (blockSignals) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The child's ends are the child's alone.
  for (int* fd : {&outputFds[1], &errorFds[1], &inputFds[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (error != 0) {
    if (pid > 0) {
      // It never exec'd: reap it here, the caller gets only the errno.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (pidfd >= 0) close(pidfd);
    closePipe(outputFds);
    closePipe(errorFds);
    closePipe(inputFds);
    errno = error;
    return std::nullopt;
  }

  childProcess started;
  started.pid_ = pid;
  started.pidfd_ = pidfd;
  started.outputFd_ = outputFds[0];
  started.errorFd_ = errorFds[0];
  started.inputFd_ = inputFds[1];
  return started;
}

namespace {

// What the child of startWithDeathSignal() needs, all made before the fork.
struct deathSignalChild {
  pid_t parent;
  int deathSignal;
  int stdinFd;
  int stdoutFd;
  char* const* argv;
  struct sigaction defaultAction;
  sigset_t emptyMask;
};

// Runs in the child of fork() until execve. Only async-signal-safe calls are
// made here (the service starts no thread, but a sanitizer's runtime runs
// threads of its own, and a lock one of them held stays held in the child):
// no allocation, no stdio, no lock. Each is a thin wrapper of one system
// call (prctl too, though POSIX does not list it: glibc's wrapper takes no
// lock and touches no memory but its arguments). A first call through the
// PLT is safe as well, because glibc's fork() resets the dynamic loader's
// locks in the child.
[[noreturn]] void execWithDeathSignal(const deathSignalChild& child) {
  // Every signal to its default, as POSIX_SPAWN_SETSIGDEF does; the calls
  // for SIGKILL, SIGSTOP and glibc's internal signals fail harmlessly.
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &child.defaultAction, nullptr);
  if (setpgid(0, 0) != 0) _exit(127);
  if (dup2(child.stdinFd, STDIN_FILENO) < 0) _exit(127);
  if (child.stdoutFd == STDOUT_FILENO) {
    // dup2 onto itself keeps close-on-exec.
    if (fcntl(STDOUT_FILENO, F_SETFD, 0) != 0) _exit(127);
  } else if (dup2(child.stdoutFd, STDOUT_FILENO) < 0) {
    _exit(127);
  }
  if (prctl(PR_SET_PDEATHSIG, child.deathSignal) != 0) _exit(127);
  // The parent may have died before prctl; then the signal never comes, and
  // the child has been handed to another parent already.
  if (getppid() != child.parent) _exit(127);
  sigprocmask(SIG_SETMASK, &child.emptyMask, nullptr);
  execve(child.argv[0], child.argv, environ);
  _exit(127);
}

}  // namespace

std::optional<childProcess> childProcess::startWithDeathSignal(const std::string& command, int deathSignal) {
  // start() sets no parent-death signal, so this one
  // child is made with fork(). It is started once per run, so the copy of
  // the page tables costs nothing that matters.
  int pipeFds[2] = {-1, -1};
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    int error = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    errno = error;
    return std::nullopt;
  }
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};
  deathSignalChild child{getpid(), deathSignal, devNull, pipeFds[1], argv, {}, {}};
  child.defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&child.defaultAction.sa_mask);
  sigemptyset(&child.emptyMask);

  // No signal handler of the service may run in the child before its
  // dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) execWithDeathSignal(child);
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(devNull);
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    errno = error;
    return std::nullopt;
  }
  // The child makes its group too; whichever comes first, the group exists
  // before this returns, so that signalGroup() reaches it at once. After
  // the child's exec this fails harmlessly: it made the group itself.
  setpgid(pid, pid);

  childProcess started;
  started.pid_ = pid;
  started.pidfd_ = openPidfd(pid);
  started.outputFd_ = pipeFds[0];
  return started;
}

childProcess::childProcess(childProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      outputFd_(std::exchange(other.outputFd_, -1)),
      errorFd_(std::exchange(other.errorFd_, -1)),
      inputFd_(std::exchange(other.inputFd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      waitError_(std::exchange(other.waitError_, 0)) {}

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    closeFds();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    outputFd_ = std::exchange(other.outputFd_, -1);
    errorFd_ = std::exchange(other.errorFd_, -1);
    inputFd_ = std::exchange(other.inputFd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    waitError_ = std::exchange(other.waitError_, 0);
  }
  return *this;
}

childProcess::~childProcess() { closeFds(); }

void childProcess::closeFds() {
  if (pidfd_ >= 0) close(pidfd_);
  if (outputFd_ >= 0) close(outputFd_);
  if (errorFd_ >= 0) close(errorFd_);
  closeInput();
  pidfd_ = outputFd_ = errorFd_ = -1;
}

void childProcess::closeInput() {
  if (inputFd_ >= 0) close(inputFd_);
  inputFd_ = -1;
}

int childProcess::releaseOutputFd() { return std::exchange(outputFd_, -1); }

bool childProcess::signalGroup(int signal) const {
  // Once reaped, the group id may belong to someone else.
  if (pid_ <= 0 || reaped_) return true;
  return kill(-pid_, signal) == 0;
}

std::optional<int> childProcess::reap() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  pid_t got;
  // By pid, never waitpid(-1): the journal follower is our child too.
  while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  reaped_ = true;
  if (got < 0) {
    // No longer ours to wait for (ECHILD: reaped by someone else, as with
    // SIGCHLD ignored). Waiting on would never end; a success is unknown.
    waitError_ = errno;
    return UNKNOWN_STATUS;
  }
  return status;
}

int childProcess::waitForExit() {
  if (pid_ <= 0) return UNKNOWN_STATUS;
  if (reaped_) return UNKNOWN_STATUS;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) {
    waitError_ = errno;
    return UNKNOWN_STATUS;
  }
  return status;
}

bool childProcess::hasEnded() const {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  // A child we cannot wait for is no longer one that can end later.
  return result < 0 || info.si_pid == pid_;
}

std::string describeWaitStatus(int status) {
  if (status == childProcess::UNKNOWN_STATUS) return "ended, status unknown";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}
