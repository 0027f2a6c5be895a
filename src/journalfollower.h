#pragma once

// Which journalctl the service runs, from where, and the process that runs
// it: the units (JOURNAL_UNITS), the short and the export follower commands,
// the start-up plan with its one look at the journal's tail and this
// machine's id, and the follower process itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childprocess.h"
#include "configfilemanager.h"
#include "journalpositionfile.h"

/// The key that names the systemd units whose journal the service follows.
inline constexpr const char* JOURNAL_UNITS_KEY = "JOURNAL_UNITS";
/// The units followed when JOURNAL_UNITS_KEY is not set.
inline constexpr const char* DEFAULT_JOURNAL_UNITS = "smbd";

/// The unit names of a JOURNAL_UNITS value: the words between spaces, in
/// order; runs of spaces separate like one. Empty when there is no name.
std::vector<std::string> journalUnitNames(std::string_view units);

/// A unit name as one shell word: as it is when it holds only characters
/// that systemd allows in unit names (less "\\"), quoted otherwise.
std::string unitShellWord(std::string_view name);

/// "journalctl -u NAME ..." for each of `units`, each name written as
/// unitShellWord() writes it: the start of every journalctl command line the
/// service runs.
std::string journalctlOfUnits(const std::vector<std::string>& units);

/// The shell command line that follows the new journal entries of `units`
/// (a JOURNAL_UNITS value): "journalctl -u NAME ... --since now -f --all".
/// --all, for without it the short output prints a message that holds a
/// control character or invalid UTF-8 as "[N blob data]", and the name in it
/// is lost. A name made only of the characters systemd allows in unit names,
/// less "\", is written as it is, so the default gives
/// "journalctl -u smbd --since now -f --all";
/// any other name is quoted as one shell word, so it reaches journalctl as
/// exactly one argument.
std::string journalFollowerCommand(std::string_view units);

/// journalFollowerCommand() of the configured units, or of the default ones.
std::string journalFollowerCommand(const configfilemanager& config);

/// Reports a JOURNAL_UNITS that names no unit: journalctl would follow every
/// entry of the journal.
void checkJournalUnits(const configfilemanager& config, configProblems& problems);

/// The follower for a service with a state file: `journalctl -o export` of
/// the units' entries, each name as "-u NAME", from `position`: a cursor, or
/// JOURNAL_HEAD.
///
/// From a cursor it starts AT that entry (--cursor, not --after-cursor) so
/// that journalResume can tell whether the entry is still there: journalctl
/// 252 given --after-cursor for an entry that was vacuumed away silently
/// skips the oldest entry that is left. --merge is there because -f alone
/// shows only the current boot, which would skip what was logged after the
/// position before a reboot; the _MACHINE_ID match (when `machineId` is
/// known) keeps out the journals of other machines that --merge lets in.
/// -n all, or with -f journalctl shows only the last 10 entries of the
/// backlog. For example:
///   journalctl -u smbd -o export --merge _MACHINE_ID=… -n all --cursor='s=…' -f
/// From JOURNAL_HEAD, every entry there is of the units, and then the new
/// ones:
///   journalctl -u smbd -o export --merge _MACHINE_ID=… -n all -f
std::string journalExportFollowerCommand(const std::vector<std::string>& units, std::string_view position,
                                         std::string_view machineId);

/// The command that prints the units' newest entry in export form and ends:
///   journalctl -u smbd -o export --merge _MACHINE_ID=… -n 1
std::string journalTailCommand(const std::vector<std::string>& units, std::string_view machineId);

/// What readJournalTail() found.
struct journalTail {
  /// The cursor of the last entry printed; nothing when there was none.
  std::optional<std::string> cursor;
  /// Why the command could not be run or failed (strerror, or
  /// describeWaitStatus of its end); empty when it ran and exited 0.
  std::string problem;
};

/// Runs `command` (journalTailCommand) through the shell, as a childProcess,
/// and returns the cursor of the last entry it prints: the position of "now"
/// for a first start, which, unlike --since now, is not lost if the service
/// stops before smbd logs anything.
journalTail readJournalTail(const std::string& command);

/// The command that prints the units' entries from `cursor` on (the entry
/// itself first, when the journal holds it) and ends.
std::string journalCursorCheckCommand(const std::vector<std::string>& units, std::string_view cursor,
                                      std::string_view machineId);
/// Runs `command` (journalCursorCheckCommand) until its first entry: true
/// when it prints one, false when it ran and printed none (the cursor lies
/// past everything the journal holds), nothing when it could not be run or
/// failed.
std::optional<bool> journalHoldsCursorOrLater(const std::string& command);

/// How far before an unusable state file's last change the journal is read
/// again: a write lags its entry by up to the writer's interval, and clocks
/// step.
inline constexpr std::int64_t UNUSABLE_STATE_FILE_MARGIN_SECONDS = 60;

/// The command that prints the units' entries since `since` (seconds since
/// the epoch, as "--since=@N"), or all of them, and ends.
std::string journalStretchCommand(const std::vector<std::string>& units, std::optional<std::int64_t> since,
                                  std::string_view machineId);
/// What readJournalStretch() found.
struct journalStretch {
  /// The target of each entry, each once, in the order first seen.
  std::vector<std::string> targets;
  /// The cursor of the last entry; nothing when there was none.
  std::optional<std::string> lastCursor;
  /// As journalTail::problem.
  std::string problem;
};
/// Runs `command` (journalStretchCommand) to its end.
journalStretch readJournalStretch(const std::string& command);

/// This machine's id from `path` (32 lower-case hexadecimal digits and a
/// newline), or nothing.
std::optional<std::string> readMachineId(const std::string& path = "/etc/machine-id");

/// How a service with a state file starts its follower.
struct journalFollowerStart {
  enum class outcome {
    ready,                ///< the fields below say how to start
    stateFileUnwritable,  ///< `problem` says why; a configuration error
    journalUnreadable,    ///< `problem` says why; a restart may cure it
  };
  outcome result = outcome::ready;
  /// For any outcome but `ready`, the one line to print before ending.
  std::string problem;
  /// The follower command, for the watcher.
  std::string command;
  /// The position it starts at, a cursor or JOURNAL_HEAD: for
  /// journalEntryIntake.
  std::string startPosition;
  /// The position the state file holds, for journalPositionWriter: once
  /// planned, the file holds startPosition.
  std::string onFile;
  /// The targets still owed a scan at the last stop, from the state file:
  /// for the scan ledger, to queue at once.
  std::vector<pendingScan> pending;
  /// The state file was there but could not be used: a journal gap.
  bool fileUnusable = false;
};

/// Start-up with `stateFile`, before the follower starts. A directory in the
/// file's place is stateFileUnwritable with "Cannot start: the state file is
/// a directory, not a file: PATH: …". Then checks that the file can be
/// written (canWriteJournalPosition); if not, the outcome is
/// stateFileUnwritable with "Cannot start: the state file's directory is not
/// writable: DIR: REASON". Then takes its saved position and pending targets
/// (readJournalPosition), after checking that the journal reaches the
/// cursor (journalHoldsCursorOrLater). A file that can't be used
/// (unreadable, truncated, garbage, empty, or a cursor past the journal's
/// end) sets `fileUnusable`: the units' entries since its last change less
/// UNUSABLE_STATE_FILE_MARGIN_SECONDS (from the head when it has no time)
/// are read once (readJournalStretch), every target they name is pending a
/// whole scan, the follower starts at the last of them, and one line on
/// standard error says so: "State file could not be used (WHY), reading the
/// journal from TIME (its last write less 60 s): N targets seen there get a
/// whole scan: PATH" ("1 target seen there gets"). For a first start, the position is the newest entry
/// of `units` (readJournalTail), not to be scanned; or else, when the units
/// have no entry at all, JOURNAL_HEAD, so that the first entry ever logged
/// is read.
/// A position not taken from the file is written to it at once, so that the
/// file exists from the first start on, whatever happens next. When
/// journalctl cannot tell the newest entry, the outcome is
/// journalUnreadable with "Cannot start: the journal's newest entry could
/// not be read: COMMAND: REASON". Runs journalctl once unless the file
/// holds a position.
journalFollowerStart planJournalFollower(const std::string& stateFile, const std::vector<std::string>& units);

/// The process that follows the journal for the watcher. The watcher starts
/// it, reads its output and reaps it; the dispatcher stops it when the
/// service is told to end.
class journalFollower {
 public:
  /// Starts `command` (a journalctl command line) with its standard output
  /// on a pipe, and so that it gets SIGKILL if the service dies without
  /// stopping it: a follower never outlives the service. Returns the read
  /// end, or -1 with errno set.
  int start(const std::string& command);
  /// Asks the follower's process group to end with `signal`, and remembers
  /// that the end of the stream was asked for. Harmless once the follower is
  /// gone.
  void stop(int signal);
  /// True once stop() was called.
  bool stopRequested() const { return stopping; }
  /// True from start() until reap(): the follower process runs.
  bool isRunning() const { return process.has_value(); }
  /// Waits for the follower to end, once its output has reached its end.
  /// Until then its pid and group id cannot be reused, so stop() cannot hit
  /// a stranger.
  void reap();

 private:
  std::optional<childProcess> process;
  bool stopping = false;
};
