#include "journalfollower.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include "auditline.h"
#include "journalexport.h"
#include "journalposition.h"
#include "journalpositionfile.h"
#include "output.h"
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

namespace {

// Runs `command` (a journalctl in export form that ends by itself) and hands
// each entry to `take` until it returns false; the command is then ended.
// Returns why it could not be run or failed, or "" when it ran and exited 0
// (or was ended by `take`).
template <typename Take>
std::string readExportEntries(const std::string& command, Take take) {
  std::string problem;
  auto child = childProcess::start(command, true);
  if (!child) return std::strerror(errno);
  journalExportReader reader;
  char buffer[64 * 1024];
  bool enough = false;
  while (!enough) {
    ssize_t got = read(child->outputFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    reader.feed(buffer, static_cast<std::size_t>(got));
    while (!enough)
      if (auto entry = reader.next()) {
        enough = !take(*entry);
      } else {
        break;
      }
  }
  // It may be blocked on a full pipe that is no longer read.
  if (enough || !problem.empty()) child->signalGroup(SIGKILL);
  const int status = child->waitForExit();
  if (!enough && problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    problem = describeWaitStatus(status);
  return problem;
}

// "2027-01-03 09:40:00 UTC" for a time in seconds since the epoch.
std::string utcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[40];
  if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return "@" + std::to_string(seconds);
  return text;
}

}  // namespace

journalTail readJournalTail(const std::string& command) {
  journalTail tail;
  tail.problem = readExportEntries(command, [&](const journalEntry& entry) {
    if (isJournalCursor(entry.cursor)) tail.cursor = entry.cursor;
    return true;
  });
  if (!tail.problem.empty()) tail.cursor.reset();
  return tail;
}

std::string journalCursorCheckCommand(const std::vector<std::string>& units, std::string_view cursor,
                                      std::string_view machineId) {
  return selection(units, machineId) + " -n all --cursor=" + quoteShellWord(cursor);
}

std::optional<bool> journalHoldsCursorOrLater(const std::string& command) {
  bool any = false;
  const std::string problem = readExportEntries(command, [&](const journalEntry&) {
    any = true;
    return false;
  });
  if (!problem.empty()) return std::nullopt;
  return any;
}

std::string journalStretchCommand(const std::vector<std::string>& units, std::optional<std::int64_t> since,
                                  std::string_view machineId) {
  std::string command = selection(units, machineId) + " -n all";
  if (since) command += " --since=@" + std::to_string(*since);
  return command;
}

journalStretch readJournalStretch(const std::string& command) {
  journalStretch stretch;
  std::unordered_set<std::string> seen;
  stretch.problem = readExportEntries(command, [&](const journalEntry& entry) {
    if (isJournalCursor(entry.cursor)) stretch.lastCursor = entry.cursor;
    if (auto target = targetFromJournalMessage(entry.message))
      if (seen.insert(*target).second) stretch.targets.push_back(std::move(*target));
    return true;
  });
  return stretch;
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
  // A directory where the file should be would pass the check below and
  // fail at the first write, with a reason that points at its directory.
  struct stat onDisk;
  if (stat(stateFile.c_str(), &onDisk) == 0 && S_ISDIR(onDisk.st_mode)) {
    start.result = journalFollowerStart::outcome::stateFileUnwritable;
    start.problem = "Cannot start: the state file is a directory, not a file: " + stateFile +
                    ": remove it, or set STATE_FILE to a file's path";
    return start;
  }
  // Before anything is read: a service that could never save its place
  // would lose it at its first stop, so it does not start at all.
  if (!canWriteJournalPosition(stateFile, error)) return unwritable();

  const std::string machineId = readMachineId().value_or("");
  journalPositionRead saved = readJournalPosition(stateFile);
  if (saved.result == journalPositionRead::outcome::found && isJournalCursor(saved.cursor)) {
    // A cursor that parses but that the journal does not reach (one past its
    // end, say) would skip, without a word, what was logged while the
    // service was down. Only a check that ran and printed nothing counts.
    if (journalHoldsCursorOrLater(journalCursorCheckCommand(units, saved.cursor, machineId)) == false) {
      saved.result = journalPositionRead::outcome::unusable;
      saved.problem = "the journal holds neither its position nor any entry after it";
    }
  }
  if (saved.result == journalPositionRead::outcome::found) {
    start.startPosition = saved.cursor;
    start.pending = std::move(saved.pending);
  } else if (saved.result == journalPositionRead::outcome::unusable) {
    // What it owed is lost with it, but the journal still holds what was
    // logged since its last write: every target named there gets a whole
    // scan, and the gap's reconcile covers the configured ones.
    start.fileUnusable = true;
    std::optional<std::int64_t> since;
    if (saved.modifiedSeconds) since = *saved.modifiedSeconds - UNUSABLE_STATE_FILE_MARGIN_SECONDS;
    const std::string stretchCommand = journalStretchCommand(units, since, machineId);
    journalStretch stretch = readJournalStretch(stretchCommand);
    if (!stretch.problem.empty()) {
      start.result = journalFollowerStart::outcome::journalUnreadable;
      start.problem = "Cannot start: the journal since the state file's last write could not be read: " +
                      stretchCommand + ": " + stretch.problem;
      return start;
    }
    for (auto& target : stretch.targets) start.pending.push_back({std::move(target), scanScope::wholeTarget(), 0});
    const std::string from =
        since ? utcText(*since) + " (its last write less " + std::to_string(UNUSABLE_STATE_FILE_MARGIN_SECONDS) + " s)"
              : std::string("the journal's head");
    printErr("State file could not be used (" + (saved.problem.empty() ? std::string("no journal position in it") : saved.problem) +
                 "), reading the journal from " + from + ": " + std::to_string(start.pending.size()) +
                 (start.pending.size() == 1 ? " target seen there gets" : " targets seen there get") +
                 " a whole scan: ",
             stateFile);
    if (stretch.lastCursor) {
      start.startPosition = *stretch.lastCursor;
    } else {
      journalTail tail = readJournalTail(journalTailCommand(units, machineId));
      if (!tail.problem.empty()) {
        start.result = journalFollowerStart::outcome::journalUnreadable;
        start.problem = "Cannot start: the journal's newest entry could not be read: " +
                        journalTailCommand(units, machineId) + ": " + tail.problem;
        return start;
      }
      start.startPosition = tail.cursor.value_or(std::string(JOURNAL_HEAD));
    }
    // Written now, with the targets it owes, before the follower starts.
    if (!writeJournalState(stateFile, journalState{start.startPosition, start.pending}, error)) return unwritable();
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
    // Written now, before the follower starts: a crash at any later moment finds it,
    // and a first entry logged from here on is read again after one.
    if (!writeJournalState(stateFile, journalState{start.startPosition, {}}, error)) return unwritable();
  }
  start.onFile = start.startPosition;
  start.command = journalExportFollowerCommand(units, start.startPosition, machineId);
  return start;
}

int journalFollower::start(const std::string& command) {
  // SIGKILL when the thread that starts it ends: the service's one thread,
  // which reaps the follower before it returns, so only the death of the
  // whole service sets it off. "exec", so that the signal reaches journalctl
  // itself and not only a shell that waits for it.
  auto child = childProcess::startWithDeathSignal("exec " + command, SIGKILL);
  if (!child) return -1;
  int fd = child->releaseOutputFd();
  process = std::move(child);
  if (stopping) process->signalGroup(SIGTERM);
  return fd;
}

void journalFollower::stop(int signal) {
  stopping = true;
  if (process) process->signalGroup(signal);
}

void journalFollower::reap() {
  if (!process) return;
  process->waitForExit();
  process.reset();
}
