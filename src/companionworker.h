#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childprocess.h"
#include "companionprotocol.h"

/// The one `occ quillmere:apply` process that quillmere keeps, started
/// through /bin/sh like a scan (its own process group, stderr merged into
/// stdout), with one request in flight at a time.
///
/// send() starts the process when none runs and queues the request line; the
/// owner polls outputFd() (POLLIN), inputFd() while wantsToWrite() (POLLOUT)
/// and pidfd(), and calls pump() after each wake-up. pump() writes what it
/// can, reads what is there, and reports the answer to the request in
/// flight, or the process's end, after which the request in flight has no
/// answer and counts as cut short. Lines that are no answer (PHP's notices,
/// occ's errors) are printed with "quillmere:apply: " in front.
///
/// After `maxRequests` answers, or an answer that reports memoryMark bytes or
/// more in use, the process is retired: its stdin is closed, it ends by
/// itself and is reaped later, and the next send() starts a new one, so that
/// a long-lived PHP process cannot grow without end.
///
/// The dispatcher thread owns it; nothing here locks. The process must
/// ignore SIGPIPE, as the service does (stopsignals): a worker that ends
/// before it read its request gives EPIPE.
class companionWorker {
 public:
  struct limits {
    std::size_t maxRequests = 1000;
    std::uint64_t memoryMark = std::uint64_t{256} << 20;
  };

  /// `command` is the whole shell command that runs the app's command, e.g.
  /// companionCommand(occCommandPrefix(config)).
  companionWorker(std::string command, limits limits);
  companionWorker(const companionWorker&) = delete;
  companionWorker& operator=(const companionWorker&) = delete;
  ~companionWorker();

  /// Sends request `id` (its line, with the final newline), starting the
  /// process first when none runs. False, with errno set, when the process
  /// cannot be started; then nothing is in flight. Only while idle().
  bool send(std::uint64_t id, std::string line);
  /// No request in flight.
  bool idle() const { return !inFlight_; }

  /// -1 once its output has ended: a closed pipe would wake poll() at once,
  /// over and over, until the process is gone (pidfd()).
  int outputFd() const { return process_ && !outputEnded_ ? process_->outputFd() : -1; }
  int inputFd() const { return process_ ? process_->inputFd() : -1; }
  int pidfd() const { return process_ ? process_->pidfd() : -1; }
  bool wantsToWrite() const { return process_ && !toWrite_.empty(); }
  /// A process runs (or has ended and is not reaped yet).
  bool running() const { return process_.has_value(); }

  struct progress {
    /// The answer to the request in flight, when it came.
    std::optional<companionAnswer> answer;
    /// The process ended: `lost` is the request it left without an answer.
    bool ended = false;
    std::optional<std::uint64_t> lost;
    /// How it ended, e.g. "exited with status 1".
    std::string endedHow;
    /// It said that the app is not installed (COMPANION_NOT_INSTALLED).
    bool notInstalled = false;
  };
  /// Writes, reads and reaps what is due, without blocking.
  progress pump();

  /// Sends `signal` to the running process's group (a timeout, the stop).
  void signal(int signal);
  /// Ends everything: SIGTERM to the process and to retired ones, at most
  /// `graceMilliseconds` of waiting, then SIGKILL, all reaped. Returns the
  /// request left in flight, if any.
  std::optional<std::uint64_t> stop(int graceMilliseconds);

 private:
  void retire();
  void reapRetired();

  std::string command_;
  limits limits_;
  std::optional<childProcess> process_;
  std::vector<childProcess> retired_;
  std::optional<std::uint64_t> inFlight_;
  std::string toWrite_;
  std::string readBuffer_;
  bool outputEnded_ = false;
  bool notInstalled_ = false;
  std::size_t answered_ = 0;
};

/// The shell command that runs the app's command through the occ command
/// `prefix` (occCommandPrefix()): the prefix, " quillmere:apply" and stderr
/// into stdout. `docker exec`, `podman exec` and `kubectl exec` get `-i`
/// when the prefix does not ask for stdin already, for without it the
/// container's process would read nothing.
std::string companionCommand(std::string_view prefix);
