#include "journalfollower.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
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

std::string selection(const std::vector<std::string>& units, std::string_view machineId, bool allBoots) {
  std::string command = journalctlOfUnits(units) + " -o export";
  if (allBoots) {
    command += " --merge";
    if (!machineId.empty()) command += " _MACHINE_ID=" + unitShellWord(machineId);
  }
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
  return journalctlOfUnits(journalUnitNames(units)) + " --since now -f";
}

std::string journalFollowerCommand(const configfilemanager& config) {
  return journalFollowerCommand(config.find(JOURNAL_UNITS_KEY).value_or(DEFAULT_JOURNAL_UNITS));
}

void checkJournalUnits(const configfilemanager& config, configProblems& problems) {
  auto units = config.find(JOURNAL_UNITS_KEY);
  if (units && journalUnitNames(*units).empty()) problems.errors.push_back("No journal unit in JOURNAL_UNITS");
}

std::string journalExportFollowerCommand(const std::vector<std::string>& units,
                                         const std::optional<std::string>& position,
                                         std::string_view machineId) {
  if (!position) return selection(units, machineId, false) + " --since now -f";
  return selection(units, machineId, true) + " -n all --cursor=" + quoteShellWord(*position) + " -f";
}

std::string journalTailCommand(const std::vector<std::string>& units, std::string_view machineId) {
  return selection(units, machineId, true) + " -n 1";
}

std::optional<std::string> readJournalTail(const std::string& command) {
  FILE* stream = popen(command.c_str(), "re");
  if (stream == nullptr) return std::nullopt;
  journalExportReader reader;
  std::optional<std::string> cursor;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    reader.feed(buffer, got);
    while (auto entry = reader.next())
      if (isJournalCursor(entry->cursor)) cursor = entry->cursor;
    if (got < sizeof buffer) {
      if (std::ferror(stream) && errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      break;
    }
  }
  if (pclose(stream) != 0) return std::nullopt;
  return cursor;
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
  const std::string machineId = readMachineId().value_or("");
  journalFollowerStart start;
  if (auto saved = loadJournalPosition(stateFile, &start.fileUnusable)) {
    start.startPosition = saved->position;
    start.onFile = saved->position;
    start.pending = std::move(saved->pending);
  } else if (auto tail = readJournalTail(journalTailCommand(units, machineId))) {
    start.startPosition = *tail;
  }
  start.command = journalExportFollowerCommand(
      units, start.startPosition.empty() ? std::nullopt : std::optional(start.startPosition), machineId);
  return start;
}

int journalFollower::start(const std::string& command) {
  auto child = childProcess::start(command, true);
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
