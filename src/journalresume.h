#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journalexport.h"

/// The follower for a service with a state file: `journalctl -o export` of
/// the units' entries, each name as "-u NAME".
///
/// With a saved `position` it starts AT that entry (--cursor, not
/// --after-cursor) so that journalResume can tell whether the entry is
/// still there: journalctl 252 given --after-cursor for an entry that was
/// vacuumed away silently skips the oldest entry that is left. --merge is
/// there because -f alone shows only the current boot, which would skip what
/// was logged after the position before a reboot; the _MACHINE_ID match (when
/// `machineId` is known) keeps out the journals of other machines that
/// --merge lets in. -n all, or with -f journalctl shows only the last 10
/// entries of the backlog. For example:
///   journalctl -u smbd -o export --merge _MACHINE_ID=… -n all --cursor='s=…' -f
/// Without a position: journalctl -u smbd -o export --since now -f
std::string journalExportFollowerCommand(const std::vector<std::string>& units,
                                         const std::optional<std::string>& position,
                                         std::string_view machineId);

/// The command that prints the units' newest entry in export form and ends:
///   journalctl -u smbd -o export --merge _MACHINE_ID=… -n 1
std::string journalTailCommand(const std::vector<std::string>& units, std::string_view machineId);

/// Runs `command` (journalTailCommand) through the shell and returns the
/// cursor of the last entry it prints: the position of "now" for a first
/// start, which, unlike --since now, is not lost if the service stops before
/// smbd logs anything. Nothing when it prints no entry or fails.
std::optional<std::string> readJournalTail(const std::string& command);

/// This machine's id from `path` (32 lower-case hexadecimal digits and a
/// newline), or nothing.
std::optional<std::string> readMachineId(const std::string& path = "/etc/machine-id");

/// How a service with a state file starts its follower.
struct journalFollowerStart {
  /// The follower command, for the watcher.
  std::string command;
  /// The cursor it starts at, empty for "now": for journalEntryIntake.
  std::string startPosition;
  /// The position the state file holds, empty for none: for
  /// journalPositionWriter. When it differs from startPosition (a first
  /// start), call positionMayHaveMoved() at once, so that the file appears.
  std::string onFile;
};

/// Start-up with `stateFile`: its saved position (loadJournalPosition, which
/// reports an unusable file); or else, for a first start or an unusable file,
/// the newest entry of `units` (readJournalTail), not to be scanned; or else,
/// with no entry at all, "now". Runs journalctl once unless the file holds a
/// position. Call before any thread starts.
journalFollowerStart planJournalFollower(const std::string& stateFile, const std::vector<std::string>& units);

/// Checks where a follower started with journalExportFollowerCommand landed.
class journalResume {
 public:
  /// `position`: the cursor the follower was started at; empty for "now".
  explicit journalResume(std::string position) : position_(std::move(position)) {}

  /// Call for every entry read, in order. True only for a first entry that
  /// is the saved position's own: it was read before the restart, so the
  /// watcher drops it. A first entry that is another one means the saved
  /// entry is gone from the journal (rotated or vacuumed away): prints
  /// "Journal position not found, reading on from the next entry there is;
  /// changes logged before it may be missed: CURSOR" on standard error, and
  /// that entry is read as any other.
  bool isSavedEntry(const journalEntry& entry);

 private:
  std::string position_;
  bool checked_ = false;
};
