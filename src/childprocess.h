#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

/// One command run through /bin/sh -c in a child process of its own process
/// group, with default signal dispositions and an empty signal mask, so that
/// what the service blocks or ignores never reaches the command, and one
/// signal to the group reaches the shell and everything it started. Its
/// standard input is /dev/null (or a pipe of the owner's, see start()): nothing
/// it does can read the service's.
///
/// The owner reaps the child with reap() once pidfd() is readable (poll), or
/// with waitForExit(). A wait that fails for any reason but EINTR (ECHILD
/// when someone else reaped it) counts as the child's end, with the status
/// UNKNOWN_STATUS and the reason in waitError(): never as "still running",
/// which would keep its slot for ever, and never as a success. Not
/// copyable; movable.
class childProcess {
 public:
  /// Starts `command`. With `captureStdout`, the child's standard output is
  /// a pipe that outputFd() reads; with `pipeStdin`, its standard input is a
  /// pipe that inputFd() writes, until closeInput(); with `captureStderr`,
  /// its standard error is a pipe of its own that errorFd() reads (without
  /// it, the child writes to the service's standard error); with
  /// `readWithoutBlocking`, the read ends of those pipes are non-blocking
  /// (the child's ends are not). Returns nothing and sets errno when the
  /// process cannot be started.
  static std::optional<childProcess> start(const std::string& command, bool captureStdout = false,
                                           bool pipeStdin = false, bool captureStderr = false,
                                           bool readWithoutBlocking = false);
  /// Starts `command` as start() does, with its standard output on a pipe,
  /// and with the kernel's parent-death signal set to `deathSignal`: when
  /// the thread that calls this ends, above all when the whole service is
  /// killed, the child gets that signal. It reaches the process that
  /// /bin/sh becomes, not its children: give a command that execs its last
  /// program ("exec journalctl ..."). Call it from a thread that outlives
  /// the child. Returns nothing and sets errno when the process cannot be
  /// started.
  static std::optional<childProcess> startWithDeathSignal(const std::string& command, int deathSignal);

  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess();

  /// The status of a child whose wait failed: neither an exit nor a signal.
  static constexpr int UNKNOWN_STATUS = -1;

  pid_t pid() const { return pid_; }
  /// Readable once the child has ended; -1 where the kernel has no pidfds,
  /// in which case the owner must poll reap() on a timer.
  int pidfd() const { return pidfd_; }
  /// The read end of the child's standard output, or -1.
  int outputFd() const { return outputFd_; }
  /// Hands the read end of standard output over to the caller.
  int releaseOutputFd();
  /// The read end of the child's standard error, or -1.
  int errorFd() const { return errorFd_; }
  /// The write end of the child's standard input, or -1.
  int inputFd() const { return inputFd_; }
  /// Closes the write end of standard input: the child reads its end.
  void closeInput();

  /// Sends `signal` to the child's whole process group. False, with errno
  /// set, when kill(2) failed; true once the child is reaped (nothing left
  /// to signal that is still ours).
  bool signalGroup(int signal) const;
  /// The child's wait status once it has ended, without blocking; nothing
  /// while it runs. After a status was returned the child is gone.
  std::optional<int> reap();
  /// Blocks until the child has ended and returns its wait status.
  int waitForExit();
  /// True once the child has ended, without reaping it: while it is a
  /// zombie its process group id cannot be reused, so signalGroup() still
  /// reaches what it left behind in the group.
  /// A failed wait says so too.
  bool hasEnded() const;
  /// The errno of the wait that failed, or 0.
  int waitError() const { return waitError_; }

 private:
  childProcess() = default;
  void closeFds();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  int inputFd_ = -1;
  bool reaped_ = false;
  int waitError_ = 0;
};

/// Describes a wait status as "exited with status N", "killed by signal N",
/// or for UNKNOWN_STATUS "ended, status unknown".
std::string describeWaitStatus(int status);
