#pragma once

#include <mutex>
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
#include "usermanager.h"
#include "wakeupsignal.h"

/// What the watcher shares with the rest of the service.
struct watcherLinks {
  journalFollower& follower;
  userManager& registry;
  std::mutex& mtx;
  wakeupSignal& wakeup;
  // Set under mtx when the journal stream is gone.
  bool& journalEnded;
  // With a state file, the follower prints export output and this numbers
  // its entries, under mtx; nullptr for short output.
  journalEntryIntake* intake = nullptr;
  // Where the gaps found go for the dispatcher, under mtx; nullptr to
  // ignore them.
  journalGap* gaps = nullptr;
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

/// Turns journal messages into marks. Used by the watcher thread only.
class journalMarker {
 public:
  journalMarker(const watcherLinks& links, const watchSettings& settings)
      : links(links), settings(settings) {}

  /// Takes the target of one message (a journal line as journalctl prints
  /// it) and, if it names one and the line may have changed something (its
  /// scanScope::fromJournalLine is not empty), registers it, folds that
  /// scope into its request under `mtx`, wakes the dispatcher and prints
  /// "User find: ". Returns the target marked, if any. At the first line
  /// whose target is an operation's name, prints SHORT_PREFIX_MESSAGE. A
  /// line that names no target and is journald's note that it dropped lines
  /// (gapFromShortLine) is handed to the dispatcher as a gap.
  std::optional<std::string> handle(std::string_view message);
  /// The same for one entry of export output, counted by `links.intake`
  /// with its cursor, so that its mark carries the entry's span. The
  /// wake-up waits for wakeDispatcher(), so that the entries of one read,
  /// a restart's backlog above all, are collected together and each target
  /// among them is scanned once. journald's note that it dropped lines
  /// (gapFromEntry), and a first entry that shows the saved position gone,
  /// are handed to the dispatcher as gaps, with the entry's span.
  std::optional<std::string> handle(const journalEntry& entry);
  /// Sends the wake-up that handle(entry) held back, if any.
  void wakeDispatcher();

 private:
  // `folded`: the target was marked already, and this mark joins that scan.
  void announce(const std::string& target, const scanRequest& request, bool folded);
  // Hands `gap` to the dispatcher; mtx is held. Returns whether to wake it.
  bool reportGap(const journalGap& gap);
  // Reports, at the first line whose target is an operation's name, that
  // full_audit's prefix has fewer than four fields.
  void checkPrefix(const std::string& target);
  // Adds the line's rename, if it logs one and renames are kept.
  void keepRename(std::string_view message, const std::string& target, scanRequest& request) const;

  // A wake-up claimed and not sent yet.
  bool wakeHeldBack = false;
  // The loss of the saved position has been handed on.
  bool positionLossReported = false;
  const watcherLinks& links;
  const watchSettings& settings;
  // The targets already reported as having lines with no path of theirs.
  std::unordered_set<std::string> reportedWithoutPath;
  bool reportedShortPrefix = false;
};

/// Starts the follower command through `links.follower` and reads its output
/// one whole line at a time, however long, marking the target of each line.
/// When the follower cannot be started or its stream ends, prints one line
/// on standard error (unless the end was asked for with follower.stop()),
/// sets `journalEnded` under `mtx`, wakes the dispatcher and returns.
void watchJournal(const watcherLinks& links, const watchSettings& settings);
