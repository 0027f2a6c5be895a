#pragma once

// Which journalctl the service runs, from where, and the process that runs
// it: the units (JOURNAL_UNITS), the short and the export follower commands,
// the start-up plan with its one look at the journal's tail and this
// machine's id, and the follower process itself.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childprocess.h"
#include "configfilemanager.h"
#include "scanrequest.h"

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
/// (a JOURNAL_UNITS value): "journalctl -u NAME ... --since now -f". A name
/// made only of the characters systemd allows in unit names, less "\", is
/// written as it is, so the default gives "journalctl -u smbd --since now -f";
/// any other name is quoted as one shell word, so it reaches journalctl as
/// exactly one argument.
std::string journalFollowerCommand(std::string_view units);

/// journalFollowerCommand() of the configured units, or of the default ones.
std::string journalFollowerCommand(const configfilemanager& config);

/// Reports a JOURNAL_UNITS that names no unit: journalctl would follow every
/// entry of the journal.
void checkJournalUnits(const configfilemanager& config, configProblems& problems);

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
  /// The targets still owed a scan at the last stop, from the state file:
  /// for the scan ledger, to queue at once.
  std::vector<pendingScan> pending;
  /// The state file was there but could not be used: a journal gap.
  bool fileUnusable = false;
};

/// Start-up with `stateFile`: its saved position (loadJournalPosition, which
/// reports an unusable file); or else, for a first start or an unusable file,
/// the newest entry of `units` (readJournalTail), not to be scanned; or else,
/// with no entry at all, "now". Runs journalctl once unless the file holds a
/// position. Call before any thread starts.
journalFollowerStart planJournalFollower(const std::string& stateFile, const std::vector<std::string>& units);

/// The process that follows the journal for the watcher. The watcher starts
/// it, reads its output and reaps it; the dispatcher may stop it from its
/// own thread when the service is told to end.
class journalFollower {
 public:
  /// Starts `command` with its standard output on a pipe. Returns the read
  /// end, or -1 with errno set.
  int start(const std::string& command);
  /// Asks the follower's process group to end with `signal`, and remembers
  /// that the end of the stream was asked for. Safe from any thread, and
  /// harmless once the follower is gone.
  void stop(int signal);
  /// True once stop() was called.
  bool stopRequested();
  /// Waits for the follower to end, once its output has reached its end.
  void reap();

 private:
  std::mutex lock;
  std::optional<childProcess> process;
  bool stopping = false;
};
