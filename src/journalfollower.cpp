#include "journalfollower.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "journalexport.h"
#include "journalposition.h"
#include "journalpositionfile.h"
#include "shellword.h"
#include "splitstring.h"

namespace {

// Characters that mean nothing to the shell, and suffice for every ordinary
// unit name ("smbd", "samba-ad-dc", "getty@tty1.service").
bool isPlainUnitName(std::string_view name) {
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '@' || c == ':';
    if (!plain) return false;
  }
  return !name.empty();
}

// The units' entries of every boot of this machine, in export form.
std::string selection(const std::vector<std::string>& units, std::string_view machineId) {
  std::string command = journalctlOfUnits(units) + " -o export --merge";
  if (!machineId.empty()) command += " _MACHINE_ID=" + unitShellWord(machineId);
  return command;
}

}  // namespace

std::string unitShellWord(std::string_view name) {
  return isPlainUnitName(name) ? std::string(name) : quoteShellWord(name);
}

std::vector<std::string> journalUnitNames(std::string_view units) {
  std::vector<std::string> names = splitString(units, ' ');
  std::erase(names, std::string());
  return names;
}

std::string journalctlOfUnits(const std::vector<std::string>& units) {
  std::string command = "journalctl";
  for (const auto& name : units) {
    command += " -u ";
    command += unitShellWord(name);
  }
  return command;
}

std::string journalFollowerCommand(std::string_view units) {
  return journalctlOfUnits(journalUnitNames(units)) + " --since now -f --all";
}

std::string journalFollowerCommand(const configfilemanager& config) {
  return journalFollowerCommand(config.find(JOURNAL_UNITS_KEY).value_or(DEFAULT_JOURNAL_UNITS));
}

void checkJournalUnits(const configfilemanager& config, configProblems& problems) {
  auto units = config.find(JOURNAL_UNITS_KEY);
  if (units && journalUnitNames(*units).empty()) problems.errors.push_back("No journal unit in JOURNAL_UNITS");
}

std::string journalExportFollowerCommand(const std::vector<std::string>& units, std::string_view position,
                                         std::string_view machineId) {
  std::string command = selection(units, machineId) + " -n all";
  if (position != JOURNAL_HEAD) command += " --cursor=" + quoteShellWord(position);
  return command + " -f";
}

std::string journalTailCommand(const std::vector<std::string>& units, std::string_view machineId) {
  return selection(units, machineId) + " -n 1";
}

journalTail readJournalTail(const std::string& command) {
  journalTail tail;
  auto child = childProcess::start(command, true);
  if (!child) {
    tail.problem = std::strerror(errno);
    return tail;
  }
  journalExportReader reader;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(child->outputFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      tail.problem = std::strerror(errno);
      // It may be blocked on a full pipe that is no longer read.
      child->signalGroup(SIGKILL);
      break;
    }
    if (got == 0) break;
    reader.feed(buffer, static_cast<std::size_t>(got));
    while (auto entry = reader.next())
      if (isJournalCursor(entry->cursor)) tail.cursor = entry->cursor;
  }
  const int status = child->waitForExit();
  if (tail.problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    tail.problem = describeWaitStatus(status);
  if (!tail.problem.empty()) tail.cursor.reset();
  return tail;
}

std::optional<std::string> readMachineId(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  char buffer[40];
  std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  std::string_view id(buffer, got);
  if (!id.empty() && id.back() == '\n') id.remove_suffix(1);
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(id);
}

journalFollowerStart planJournalFollower(const std::string& stateFile,
                                         const std::vector<std::string>& units) {
  journalFollowerStart start;
  std::string error;
  auto unwritable = [&] {
    start.result = journalFollowerStart::outcome::stateFileUnwritable;
    start.problem =
        "Cannot start: the state file's directory is not writable: " + journalPositionDirectory(stateFile) +
        ": " + error;
    return start;
  };
  // Before anything is read: a service that could never save its place
  // would lose it at its first stop, so it does not start at all.
  if (!canWriteJournalPosition(stateFile, error)) return unwritable();

  const std::string machineId = readMachineId().value_or("");
  if (auto saved = loadJournalPosition(stateFile, &start.fileUnusable)) {
    start.startPosition = saved->position;
    start.pending = std::move(saved->pending);
  } else {
    const std::string tailCommand = journalTailCommand(units, machineId);
    journalTail tail = readJournalTail(tailCommand);
    if (!tail.problem.empty()) {
      start.result = journalFollowerStart::outcome::journalUnreadable;
      start.problem =
          "Cannot start: the journal's newest entry could not be read: " + tailCommand + ": " + tail.problem;
      return start;
    }
    start.startPosition = tail.cursor.value_or(std::string(JOURNAL_HEAD));
    // Written now, before any thread: a crash at any later moment finds it,
    // and a first entry logged from here on is read again after one.
    if (!writeJournalState(stateFile, journalState{start.startPosition, {}}, error)) return unwritable();
  }
  start.onFile = start.startPosition;
  start.command = journalExportFollowerCommand(units, start.startPosition, machineId);
  return start;
}

int journalFollower::start(const std::string& command) {
  // SIGKILL when the starting thread ends. This is the watcher's, which
  // reaps the follower before it ends, so only the death of the whole
  // service sets it off. "exec", so that the signal reaches journalctl
  // itself and not only a shell that waits for it.
  auto child = childProcess::startWithDeathSignal("exec " + command, SIGKILL);
  if (!child) return -1;
  int fd = child->releaseOutputFd();
  std::lock_guard guard(lock);
  process = std::move(child);
  if (stopping) process->signalGroup(SIGTERM);
  return fd;
}

void journalFollower::stop(int signal) {
  std::lock_guard guard(lock);
  stopping = true;
  if (process) process->signalGroup(signal);
}

bool journalFollower::isRunning() {
  std::lock_guard guard(lock);
  return process.has_value();
}

bool journalFollower::stopRequested() {
  std::lock_guard guard(lock);
  return stopping;
}

void journalFollower::reap() {
  int pidfd = -1;
  {
    std::lock_guard guard(lock);
    if (!process) return;
    pidfd = process->pidfd();
  }
  // Wait for the end without the lock, so that stop() never waits behind a
  // follower that lingers after closing its output. Until it is reaped below,
  // its pid and group id cannot be reused, so stop() cannot hit a stranger.
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard guard(lock);
  process->waitForExit();
  process.reset();
}
