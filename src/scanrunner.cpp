#include "scanrunner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "childprocess.h"
#include "containersignal.h"
#include "output.h"
#include "scanoutcome.h"

namespace {

using clock = scanRunner::clock;

// How long a `docker exec` that signals occ in its container may take
// before the client is signalled instead.
constexpr std::chrono::seconds CONTAINER_SIGNAL_BOUND{5};
// Where the kernel gives no pidfds, ended scans are looked for this often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};
// Bytes read from a scan's output per read(2): a pipe's default capacity.
constexpr std::size_t READ_CHUNK = 65536;
constexpr std::size_t NOT_POLLED = static_cast<std::size_t>(-1);

// One of a scan's two output pipes, cut into lines.
struct scanPipe {
  outputLines lines;
  // The pipe has reached its end (or was never there).
  bool closed = false;
};

struct runningScan {
  explicit runningScan(childProcess process) : process(std::move(process)) {}

  childProcess process;
  // For occ in a container: the command that sends it SIGTERM there.
  std::optional<std::string> stopInContainer;
  // Its command runs several occ scans one after the other.
  bool severalScans = false;
  // Its standard output and its standard error, each line told with
  // whether it came on the second.
  scanPipe out;
  scanPipe err;
  bool timedOut = false;
  // SIGKILL was sent: nothing of it is waited for any more.
  bool killed = false;
  // Timed out, its shell has ended, and what it started (occ) may still be
  // finishing: waited for by the end of both its pipes, not by its pidfd,
  // which stays readable.
  bool awaitingOutputEnd = false;
  // Its pidfd was readable at the last poll (or it has none).
  bool mayHaveEnded = false;
  // Where the last poll set holds its pidfd and its two pipes.
  std::size_t pidfdAt = NOT_POLLED;
  std::size_t pipesAt = NOT_POLLED;

  bool outputClosed() const { return out.closed && err.closed; }
};

class processScanRunner final : public scanRunner {
 public:
  int start(const std::string& target, const std::string& command, const configfilemanager& config,
            bool severalScans) override {
    // Its standard output and error on pipes of their own: what occ says
    // on either decides, and its standard error is printed as a warning.
    // Its pipes are read in the poll loop without blocking it.
    auto child = childProcess::start(command, true, false, true, true);
    if (!child) return errno;
    auto started = running.insert_or_assign(target, runningScan(std::move(*child)));
    started.first->second.stopInContainer = containerSignalCommand(config, command, SIGTERM);
    started.first->second.severalScans = severalScans;
    return 0;
  }

  void stopForTimeout(const std::string& target, bool kill) override {
    auto it = running.find(target);
    if (it == running.end()) return;
    if (!kill) {
      it->second.timedOut = true;
    } else {
      it->second.killed = true;
      it->second.awaitingOutputEnd = false;
    }
    sendSignal(it->first, it->second, kill ? SIGKILL : SIGTERM);
  }

  void signalAll(int number) override {
    for (auto& [target, scan] : running) sendSignal(target, scan, number);
  }

  std::vector<std::string> runningTargets() const override {
    std::vector<std::string> targets;
    for (const auto& [target, scan] : running) targets.push_back(target);
    return targets;
  }

  bool empty() const override { return running.empty(); }

  bool addPollFds(std::vector<pollfd>& fds, bool stopping) override {
    bool left = false;
    for (auto& [target, scan] : running) {
      scan.pidfdAt = scan.pipesAt = NOT_POLLED;
      if (!stopping || !scan.process.hasEnded()) {
        scan.pidfdAt = fds.size();
        fds.push_back({scan.awaitingOutputEnd ? -1 : scan.process.pidfd(), POLLIN, 0});
        left |= stopping;
      }
      if (!stopping || !scan.outputClosed()) {
        scan.pipesAt = fds.size();
        fds.push_back({scan.out.closed ? -1 : scan.process.outputFd(), POLLIN, 0});
        fds.push_back({scan.err.closed ? -1 : scan.process.errorFd(), POLLIN, 0});
        left |= stopping;
      }
    }
    return left;
  }

  std::optional<clock::time_point> nextDeadline() const override {
    for (const auto& [target, scan] : running)
      if (scan.process.pidfd() < 0) return clock::now() + REAP_INTERVAL;
    return std::nullopt;
  }

  void afterPoll(const std::vector<pollfd>& fds, scanRunnerEvents& events) override {
    // Only scans whose pidfd said so are reaped: a waitpid() for each running
    // scan on every wake-up cost a burst of lines dearly.
    for (auto& [target, scan] : running) {
      if (scan.pidfdAt != NOT_POLLED)
        scan.mayHaveEnded = scan.process.pidfd() < 0 || fds[scan.pidfdAt].revents != 0;
      if (scan.pipesAt == NOT_POLLED) continue;
      if (fds[scan.pipesAt].revents == 0 && fds[scan.pipesAt + 1].revents == 0) continue;
      readOutput(target, scan, events);
      scan.mayHaveEnded |= scan.outputClosed();
    }
  }

  void reapEnded(scanRunnerEvents& events, bool all) override {
    for (auto it = running.begin(); it != running.end();) {
      runningScan& ending = it->second;
      if (!ending.mayHaveEnded && !all) {
        ++it;
        continue;
      }
      // A stopped scan's shell may end at SIGTERM before what it started:
      // occ acts on SIGTERM only once its database wait is over, and killed
      // before it has released its scanner lock, it leaves the lock behind
      // and every later scan of that path is skipped. So the slot is kept
      // until every process that holds either output pipe has gone, or until
      // the grace's SIGKILL.
      if (ending.timedOut && !ending.killed && !ending.outputClosed() && ending.process.hasEnded()) {
        ending.awaitingOutputEnd = true;
        ++it;
        continue;
      }
      // Nothing of the scan may outlive it, or its retry would run beside it.
      if (ending.timedOut && ending.process.hasEnded()) sendSignal(it->first, ending, SIGKILL);
      auto status = ending.process.reap();
      if (!status) {
        ++it;
        continue;
      }
      const std::string target = it->first;
      runningScan scan = std::move(ending);
      it = running.erase(it);
      // The output written before the end is in the pipe; what a leftover
      // in its process group may write later is not waited for.
      readOutput(target, scan, events);
      scan.out.lines.finish([&](std::string_view line) { tell(events, target, line, false); });
      scan.err.lines.finish([&](std::string_view line) { tell(events, target, line, true); });
      events.scanExited(target, *status, scan.process.waitError());
    }
  }

  void killAll() override {
    for (auto& [target, scan] : running) {
      sendSignal(target, scan, SIGKILL);
      scan.process.waitForExit();
    }
    running.clear();
  }

 private:
  // Reads what the scan's two pipes hold, without blocking, and tells each
  // whole line. Only whole lines are kept, whatever the scan prints.
  static void readOutput(const std::string& target, runningScan& scan, scanRunnerEvents& events) {
    readPipe(target, scan.process.outputFd(), scan.out, false, events);
    readPipe(target, scan.process.errorFd(), scan.err, true, events);
  }

  static void readPipe(const std::string& target, int fd, scanPipe& pipe, bool isStderr, scanRunnerEvents& events) {
    if (pipe.closed) return;
    char buffer[READ_CHUNK];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // EAGAIN: nothing more for now. An end, or an error that would
        // repeat: nothing more ever.
        if (got == 0 || errno != EAGAIN) pipe.closed = true;
        return;
      }
      pipe.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)),
                      [&](std::string_view line) { tell(events, target, line, isStderr); });
    }
  }

  static void tell(scanRunnerEvents& events, const std::string& target, std::string_view line, bool isStderr) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    events.scanPrinted(target, line, isStderr);
  }

  static void sendSignal(const std::string& target, runningScan& scan, int number) {
    // docker exec ends at SIGTERM without passing it on: occ gets it in its
    // container, and the client ends once occ has. (SIGKILL stays outside:
    // a killed occ would leave its scanner lock behind.)
    if (number == SIGTERM && scan.stopInContainer) {
      // A command of several scans runs them one after the other: its shell
      // ends first, so that no further occ starts once this one has stopped.
      if (scan.severalScans) ::kill(scan.process.pid(), SIGTERM);
      if (signalInContainer(*scan.stopInContainer, CONTAINER_SIGNAL_BOUND)) return;
    }
    if (!scan.process.signalGroup(number))
      printErr("Scan could not be sent signal " + std::to_string(number) + ": ",
               target + ": " + std::strerror(errno));
  }

  std::map<std::string, runningScan> running;
};

}  // namespace

std::unique_ptr<scanRunner> makeProcessScanRunner() { return std::make_unique<processScanRunner>(); }
