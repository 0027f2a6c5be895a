#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "configfilemanager.h"
#include "journalexport.h"
#include "journalfollower.h"
#include "journalgap.h"
#include "journalposition.h"
#include "scanledger.h"
#include "serversidecopy.h"
#include "usermanager.h"

/// Where the watcher's marks and gaps go: the loop's ledger and reconcile.
class journalMarkSink {
 public:
  virtual ~journalMarkSink() = default;
  /// True when `target` already waits for a scan that a mark now folds into.
  virtual bool awaitsScan(const std::string& target) const = 0;
  /// A journal line changed something of `target` that `request` covers.
  virtual void markTarget(const std::string& target, const scanRequest& request) = 0;
  /// A gap in what the journal shows.
  virtual void gapFound(const journalGap& gap) = 0;
};

/// How the watcher reads the journal.
struct watchSettings {
  std::string followerCommand = journalFollowerCommand(DEFAULT_JOURNAL_UNITS);
  /// NEXTCLOUD_DATA_DIRECTORY, normalised; empty: every scan is of a whole
  /// target.
  std::string dataDirectory;
  /// The units whose journal is followed.
  std::vector<std::string> units = journalUnitNames(DEFAULT_JOURNAL_UNITS);
  /// STATE_FILE; empty for none.
  std::string stateFile;
  /// QUIET=yes.
  bool quiet = false;
  /// With the companion app: a renameat line's two paths go into the
  /// target's request as a rename (renameOfJournalLine).
  bool keepRenames = false;
};

/// The key of the file that keeps the journal position.
inline constexpr const char* STATE_FILE_KEY = "STATE_FILE";
/// "yes": the start-up echo leaves out comments and blank lines, and the
/// watcher prints "User find:" once per scan a target is owed rather than
/// for every line; "no" or absent: both as before.
inline constexpr const char* QUIET_KEY = "QUIET";

/// Reads the watcher's optional keys (JOURNAL_UNITS, NEXTCLOUD_DATA_DIRECTORY,
/// STATE_FILE, QUIET) and reports what is wrong with them into `problems`.
watchSettings loadWatchSettings(const configfilemanager& config, configProblems& problems);

/// Turns journal messages into marks.
class journalMarker {
 public:
  /// `intake`: with a state file, numbers the export entries; nullptr for
  /// short output.
  journalMarker(userManager& registry, journalMarkSink& sink, journalEntryIntake* intake,
                const watchSettings& settings)
      : registry(registry), sink(sink), intake(intake), settings(settings) {}

  /// Takes the target of one message (a journal line as journalctl prints
  /// it) and, if it names one and the line may have changed something (its
  /// scanScope::fromJournalLine is not empty), registers it ("User added the
  /// list: " when new), marks it with that scope and prints "User find: ".
  /// Returns the target marked, if any. At the first line whose target is an
  /// operation's name, prints SHORT_PREFIX_MESSAGE. A line that names no
  /// target and is journald's note that it dropped lines (gapFromShortLine)
  /// is handed on as a gap.
  std::optional<std::string> handle(std::string_view message);
  /// The same for one entry of export output, counted by the intake with its
  /// cursor. journald's note that it dropped lines (gapFromEntry), and a
  /// first entry that shows the saved position gone, are handed on as gaps.
  std::optional<std::string> handle(const journalEntry& entry);

 private:
  // `folded`: the target waited for a scan already, and this mark joins it.
  void announce(const std::string& target, const scanRequest& request, bool folded);
  // Reports, at the first line whose target is an operation's name, that
  // full_audit's prefix has fewer than four fields.
  void checkPrefix(const std::string& target);
  // Adds the line's rename, if it logs one and renames are kept.
  void keepRename(std::string_view message, const std::string& target, scanRequest& request) const;

  userManager& registry;
  journalMarkSink& sink;
  journalEntryIntake* intake;
  const watchSettings& settings;
  // The loss of the saved position has been handed on.
  bool positionLossReported = false;
  // The targets already reported as having lines with no path of theirs.
  std::unordered_set<std::string> reportedWithoutPath;
  bool reportedShortPrefix = false;
  // Reads each line's scope, a server-side copy's by its create_file line.
  serverSideCopies copies;
};

/// The follower's output as one descriptor of the service's loop: start()
/// starts journalctl with its output on a non-blocking pipe, and each time
/// fd() polls readable the loop calls read(), which takes what one read(2)
/// returns, cuts it into whole lines (however long) or export entries, and
/// marks the target of each. So the lines of one read are all marked before
/// the loop starts any scan, and one burst costs one scan. While the loop is
/// busy elsewhere, journalctl waits on its pipe.
class journalWatcher {
 public:
  journalWatcher(journalFollower& follower, userManager& registry, journalMarkSink& sink,
                 journalEntryIntake* intake, const watchSettings& settings)
      : follower(follower), marker(registry, sink, intake, settings), exportOutput(intake != nullptr),
        settings(settings) {}
  ~journalWatcher();
  journalWatcher(const journalWatcher&) = delete;
  journalWatcher& operator=(const journalWatcher&) = delete;

  /// Starts the follower. When it cannot be started, prints "Journal
  /// follower could not be started: REASON" and the journal counts as
  /// ended.
  void start();
  /// The follower's output while it lasts; -1 once ended.
  int fd() const { return fd_; }
  /// Reads and marks what the follower's output holds now. At the end of the
  /// stream, or on a read error, reaps the follower and, unless its end was
  /// asked for with follower.stop(), prints "Journal stream ended: COMMAND";
  /// from then on ended() is true.
  void read();
  /// The journal's stream is over (or never began).
  bool ended() const { return ended_; }
  /// For the service's stop, after the grace: ends the follower with SIGKILL
  /// if its stream has not ended, and reaps it.
  void kill();

 private:
  void finish(bool atEnd);

  journalFollower& follower;
  journalMarker marker;
  bool exportOutput;
  const watchSettings& settings;
  int fd_ = -1;
  bool ended_ = false;
  // Short output: the start of a line that the last read did not end.
  std::string partial;
  journalExportReader reader;
};
