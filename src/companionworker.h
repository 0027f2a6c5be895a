#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childprocess.h"
#include "companionprotocol.h"

/// Where the companion lane's requests go, one in flight at a time: the one
/// worker process (companionWorker) in the service, a fake in tests. What each
/// call means is told at companionWorker.
class companionChannel {
 public:
  using clock = std::chrono::steady_clock;

  struct progress {
    /// The answer to the request in flight, when it came.
    std::optional<companionAnswer> answer;
    /// The process ended; a request in flight is left without an answer.
    bool ended = false;
    /// How it ended, e.g. "exited with status 1".
    std::string endedHow;
    /// It said that the app is not installed (COMPANION_NOT_INSTALLED).
    bool notInstalled = false;
    /// A request that will get no answer though the process may live on:
    /// past its deadline, or its line unread. `why` says which.
    std::optional<std::uint64_t> unanswered;
    std::string unansweredWhy;
  };

  virtual ~companionChannel() = default;
  virtual bool send(std::uint64_t id, std::string line) = 0;
  virtual bool idle() const = 0;
  virtual bool busy() const = 0;
  virtual std::optional<clock::time_point> nextDeadline() const = 0;
  virtual int outputFd() const = 0;
  virtual int inputFd() const = 0;
  virtual int pidfd() const = 0;
  virtual bool wantsToWrite() const = 0;
  virtual bool running() const = 0;
  virtual progress pump() = 0;
  virtual void signal(int signal) = 0;
  virtual std::optional<std::uint64_t> beginStop() = 0;
  virtual void reapEnded() = 0;
  virtual bool hasProcesses() const = 0;
  virtual std::optional<std::uint64_t> stop(int graceMilliseconds) = 0;
};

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
/// Every request has a deadline of its own (`requestDeadline`), whatever
/// SCAN_TIMEOUT_SECONDS says: past it, pump() reports the request as
/// `unanswered` and replaces the process: SIGTERM (and SIGCONT, for a
/// stopped one) to its group, so that occ releases its scanner lock, and
/// SIGKILL only `stopGrace` later. A request whose line the app could not
/// read (an answer with "id":null, or "Invalid request: ") is `unanswered`
/// too. The owner covers an unanswered request with a plain scan. While a
/// request has been in flight for longer than `busyBound` (busy()), the owner
/// runs the other targets' scans as plain scans rather than wait.
///
/// The companion lane owns it; nothing here locks. The process must
/// ignore SIGPIPE, as the service does (stopsignals): a worker that ends
/// before it read its request gives EPIPE.
class companionWorker final : public companionChannel {
 public:
  struct limits {
    std::size_t maxRequests = 1000;
    std::uint64_t memoryMark = std::uint64_t{256} << 20;
    /// How long one request may take (COMPANION_TIMEOUT_SECONDS). Whole scans
    /// of big users can take long; past it the plain scan, which has no
    /// deadline of its own by default, takes over.
    std::chrono::milliseconds requestDeadline = std::chrono::seconds(1800);
    /// How long the other targets wait for the busy worker.
    std::chrono::milliseconds busyBound = std::chrono::seconds(5);
    /// Between SIGTERM and SIGKILL of a replaced process.
    std::chrono::milliseconds stopGrace = std::chrono::seconds(90);
    /// A process older than this is retired at the next send(), so that the
    /// new one's occ finds an app that was disabled or removed meanwhile
    /// (the old one has its code loaded and goes on); zero for no bound.
    std::chrono::milliseconds maxAge{0};
  };
  /// `command` is the whole shell command that runs the app's command, e.g.
  /// companionCommand(occCommandPrefix(config)).
  companionWorker(std::string command, limits limits);
  companionWorker(const companionWorker&) = delete;
  companionWorker& operator=(const companionWorker&) = delete;
  ~companionWorker() override;

  /// Sends request `id` (its line, with the final newline), starting the
  /// process first when none runs. False, with errno set, when the process
  /// cannot be started; then nothing is in flight. Only while idle().
  bool send(std::uint64_t id, std::string line) override;
  /// No request in flight.
  bool idle() const override { return !inFlight_; }
  /// A request has been in flight for longer than `busyBound`.
  bool busy() const override { return inFlight_ && clock::now() - sentAt_ >= limits_.busyBound; }
  /// When pump() has something to do without any descriptor waking the
  /// owner: the busy bound or the deadline of the request in flight, or the
  /// SIGKILL of a replaced process.
  std::optional<clock::time_point> nextDeadline() const override;

  /// -1 once its output has ended: a closed pipe would wake poll() at once,
  /// over and over, until the process is gone (pidfd()).
  int outputFd() const override { return process_ && !outputEnded_ ? process_->outputFd() : -1; }
  int inputFd() const override { return process_ ? process_->inputFd() : -1; }
  int pidfd() const override { return process_ ? process_->pidfd() : -1; }
  bool wantsToWrite() const override { return process_ && !toWrite_.empty(); }
  /// A process runs (or has ended and is not reaped yet).
  bool running() const override { return process_.has_value(); }

  /// Writes, reads and reaps what is due, without blocking.
  progress pump() override;

  /// Sends `signal` to the running process's group (a timeout, the stop).
  void signal(int signal) override;
  /// Starts ending everything without waiting: stdin closed and SIGTERM
  /// (with SIGCONT) to the process and to retired ones, each SIGKILLed by
  /// reapEnded() once `stopGrace` has passed, so that a scan in flight can
  /// release Nextcloud's scanner lock. Returns the request left in flight.
  std::optional<std::uint64_t> beginStop() override;
  /// Reaps the processes that have ended, and SIGKILLs those past their
  /// grace.
  void reapEnded() override { reapRetired(); }
  /// Some process of the worker's has not been reaped yet.
  bool hasProcesses() const override { return process_.has_value() || !retired_.empty(); }
  /// Ends everything: SIGTERM to the process and to retired ones, at most
  /// `graceMilliseconds` of waiting, then SIGKILL, all reaped. Returns the
  /// request left in flight, if any.
  std::optional<std::uint64_t> stop(int graceMilliseconds) override;

 private:
  void retire();
  void replace();
  void reapRetired();
  void handleLine(std::string_view line, progress& result);

  struct retiredProcess {
    childProcess process;
    /// When it gets SIGKILL; none for one that ends by itself.
    std::optional<clock::time_point> killAt;
  };

  std::string command_;
  limits limits_;
  std::optional<childProcess> process_;
  std::vector<retiredProcess> retired_;
  std::optional<std::uint64_t> inFlight_;
  clock::time_point sentAt_;
  std::string toWrite_;
  std::string readBuffer_;
  bool outputEnded_ = false;
  bool notInstalled_ = false;
  std::size_t answered_ = 0;
  clock::time_point startedAt_{};
};

/// The shell command that runs the app's command through the occ command
/// `prefix` (occCommandPrefix()): the prefix, " quillmere:apply" and stderr
/// into stdout. `docker exec`, `podman exec` and `kubectl exec` get `-i`
/// when the prefix does not ask for stdin already, for without it the
/// container's process would read nothing.
std::string companionCommand(std::string_view prefix);
