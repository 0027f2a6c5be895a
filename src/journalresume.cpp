/*
 * Builds the journalctl command lines for a set of units and works out at start-up where the
 * follower begins. planJournalFollower() prefers the position in the state file, then the cursor
 * of the newest entry, then "now". journalResume later compares the first entry read with the
 * position the follower was started at.
 */
#include "journalresume.h"

#include <cerrno>
#include <cstdio>

#include "journalcursor.h"
#include "journalpositionfile.h"
#include "journalunits.h"
#include "output.h"
#include "shellword.h"

namespace {

std::string selection(const std::vector<std::string>& units, std::string_view machineId, bool allBoots) {
  std::string command = journalctlOfUnits(units) + " -o export";
  if (allBoots) {
    command += " --merge";
    if (!machineId.empty()) command += " _MACHINE_ID=" + unitShellWord(machineId);
  }
  return command;
}

}  // namespace

std::string journalExportFollowerCommand(const std::vector<std::string>& units,
                                         const std::optional<std::string>& position,
                                         std::string_view machineId) {
  if (!position) return selection(units, machineId, false) + " --since now -f";
  // Journal cursors contain semicolons, which the shell would take as command separators if the
  // cursor were not quoted.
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
    // One chunk can complete several entries, so the reader is drained before the next feed; the
    // last valid cursor wins.
    while (auto entry = reader.next())
      if (isJournalCursor(entry->cursor)) cursor = entry->cursor;
    // A short count means the end or an error. After an interrupted read the bytes it got are
    // already fed, so clearing the error flag is enough to go on.
    if (got < sizeof buffer) {
      if (std::ferror(stream) && errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      break;
    }
  }
  // A non-zero exit status discards even a cursor that was read.
  if (pclose(stream) != 0) return std::nullopt;
  return cursor;
}

std::optional<std::string> readMachineId(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  // Larger than the 33 bytes of an id and its newline, so that a longer file fails the length
  // check instead of passing cut off.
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

bool journalResume::isSavedEntry(const journalEntry& entry) {
  if (checked_ || position_.empty()) return false;
  // Set before the comparison, so only the first entry is checked and the message appears at most
  // once.
  checked_ = true;
  if (entry.cursor == position_) return true;
  printErr(
      "Journal position not found, reading on from the next entry there is; changes logged before it may "
      "be missed: ",
      position_);
  return false;
}

journalFollowerStart planJournalFollower(const std::string& stateFile,
                                         const std::vector<std::string>& units) {
  const std::string machineId = readMachineId().value_or("");
  journalFollowerStart start;
  if (auto saved = loadJournalPosition(stateFile)) {
    start.startPosition = *saved;
    start.onFile = *saved;
  } else if (auto tail = readJournalTail(journalTailCommand(units, machineId))) {
    start.startPosition = *tail;
  }
  start.command = journalExportFollowerCommand(
      units, start.startPosition.empty() ? std::nullopt : std::optional(start.startPosition), machineId);
  return start;
}
