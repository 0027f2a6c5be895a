#include "childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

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

// Every attribute the child needs, set up in the parent: posix_spawn does
// the fork and exec without running any of our code in between, so nothing
// here has to be async-signal-safe.
struct spawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ok = false;

  // Each pipe is {read end, write end}, or {-1, -1} for none; the child
  // keeps only its own end of each.
  spawnAttributes(const int (&output)[2], const int (&error)[2], const int (&input)[2]) {
    // Every child reads /dev/null, never the service's standard input, unless
    // it is given a pipe of its own (put in place after /dev/null).
    if (posix_spawnattr_init(&attr) != 0) return;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    bool set = posix_spawnattr_setflags(
                   &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
               posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
               posix_spawnattr_setsigmask(&attr, &none) == 0;
    set = set && posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    set = set && redirect(output[1], STDOUT_FILENO) && redirect(error[1], STDERR_FILENO) &&
          redirect(input[0], STDIN_FILENO);
    ok = set;
  }
  ~spawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  // Puts `childEnd` in place as `target`; nothing to do for a pipe that is
  // not there. Both ends are close-on-exec, so the exec closes the service's
  // end and the original of the child's: no close action is needed, and
  // each action costs the parent a getrlimit in glibc.
  bool redirect(int childEnd, int target) {
    if (childEnd < 0) return true;
    return posix_spawn_file_actions_adddup2(&actions, childEnd, target) == 0;
  }
};

void closePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

std::optional<childProcess> childProcess::start(const std::string& command, bool captureStdout, bool pipeStdin,
                                                bool captureStderr) {
  int outputFds[2] = {-1, -1};
  int errorFds[2] = {-1, -1};
  int inputFds[2] = {-1, -1};
  // Close-on-exec: no other child, scan or follower, may hold either end,
  // or the watcher would never see the end of the stream (and a child
  // reading our input pipe would never see its end).
  if ((captureStdout && pipe2(outputFds, O_CLOEXEC) != 0) || (captureStderr && pipe2(errorFds, O_CLOEXEC) != 0) ||
      (pipeStdin && pipe2(inputFds, O_CLOEXEC) != 0)) {
    const int saved = errno;
    closePipe(outputFds);
    closePipe(errorFds);
    closePipe(inputFds);
    errno = saved;
    return std::nullopt;
  }

  spawnAttributes spawn(outputFds, errorFds, inputFds);
  pid_t pid = -1;
  int error = EINVAL;
  if (spawn.ok) {
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};
    error = posix_spawn(&pid, shell, &spawn.actions, &spawn.attr, argv, environ);
  }
  // The child's ends are the child's alone.
  for (int* fd : {&outputFds[1], &errorFds[1], &inputFds[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (error != 0) {
    closePipe(outputFds);
    closePipe(errorFds);
    closePipe(inputFds);
    errno = error;
    return std::nullopt;
  }

  childProcess child;
  child.pid_ = pid;
  child.pidfd_ = openPidfd(pid);
  child.outputFd_ = outputFds[0];
  child.errorFd_ = errorFds[0];
  child.inputFd_ = inputFds[1];
  return child;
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

// Runs in the child of fork() until execve. The service has threads, so
// only async-signal-safe calls are made here: no allocation, no stdio, no
// lock. Each is a thin wrapper of one system call (prctl too, though POSIX
// does not list it: glibc's wrapper takes no lock and touches no memory
// but its arguments). A first call through the PLT is safe as well, because
// glibc's fork() resets the dynamic loader's locks in the child.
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
  // posix_spawn has no way to set the parent-death signal, so this one
  // child is made with fork(). It is started once per run, from a thread
  // that waits for its end, so the copy of the page tables costs nothing
  // that matters.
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
