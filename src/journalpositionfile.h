#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanscope.h"

/// A target that is still owed a scan, as the state file keeps it.
struct pendingScan {
  std::string target;
  /// What its scan must cover; never empty.
  scanScope scope;
  /// How many scans of it have failed in a row.
  unsigned retries = 0;

  bool operator==(const pendingScan&) const = default;
};

/// What the state file holds: where to resume reading the journal, and the
/// targets still owed a scan. Every change logged up to `position` whose
/// target is not in `pending` has been covered by a successful scan that
/// started after it.
struct journalState {
  /// A journal cursor (isJournalCursor) or JOURNAL_HEAD; empty for none yet.
  std::string position;
  /// By target name, each once.
  std::vector<pendingScan> pending;

  bool operator==(const journalState&) const = default;
};

/// The file's bytes for `state`: the cursor and a newline, then one line per
/// pending target, "pending RETRIES TARGET SCOPE", where SCOPE is "whole",
/// "folder shallow FOLDER", "folder deep FOLDER" or "entry FOLDER" (FOLDER
/// being scanScope::pathPart(), "-" for the user's files folder itself).
/// TARGET and FOLDER are written with "%XX" for "%", space, control bytes and bytes
/// from 0x7f up, so that any name fits on its line. With nothing pending
/// this is one cursor line, as files written before pending targets existed.
std::string formatJournalState(const journalState& state);
/// The state that `content` holds, or nothing when it is not one that
/// formatJournalState() writes (a final newline may be missing). A scope it
/// cannot take as a folder reads as the whole target, never narrower.
std::optional<journalState> parseJournalState(std::string_view content);

/// What the state file held at start-up.
struct journalPositionRead {
  enum class outcome {
    found,     ///< `cursor` is the saved position, `pending` what was owed
    absent,    ///< no file yet: the first start
    unusable,  ///< unreadable or no cursor; `problem` says why
  };
  outcome result = outcome::absent;
  std::string cursor;
  std::vector<pendingScan> pending;
  std::string problem;
  /// When the file (or what stands in its place) was last changed, in
  /// seconds since the epoch; nothing when that could not be told.
  std::optional<std::int64_t> modifiedSeconds;
};

/// Reads the state saved at `path` (parseJournalState). Anything else, a file
/// over MAX_STATE_FILE_SIZE or a file that is not a regular one is unusable;
/// a missing file is absent. Never blocks (a FIFO is not read) and prints
/// nothing.
journalPositionRead readJournalPosition(const std::string& path);
inline constexpr std::size_t MAX_STATE_FILE_SIZE = 64 << 20;

/// readJournalPosition() for start-up: the saved state, or nothing to start
/// from now. For an unusable file it prints one line on standard error,
/// "State file holds no journal position, starting from now; changes made
/// before this start may be missed: PATH" or "State file could not be read,
/// starting from now; changes made before this start may be missed: PATH:
/// REASON", and sets `*unusable` when `unusable` is given.
std::optional<journalState> loadJournalPosition(const std::string& path, bool* unusable = nullptr);

/// Replaces the file at `path` with formatJournalState(state), atomically:
/// the bytes go to PATH.tmp in the same directory, which is synced and
/// renamed over PATH, and then the directory is synced. A crash at any point
/// leaves the old state or the new one, and a PATH.tmp left behind by one is
/// overwritten by the next write. Returns false with the reason in `error`.
bool writeJournalState(const std::string& path, const journalState& state, std::string& error);
/// The same with the bytes formatJournalState() made.
bool writeJournalState(const std::string& path, const std::string& content, std::string& error);

/// Whether the state file can be written at `path`: creates and removes the
/// PATH.tmp that writeJournalState() starts with. False with the reason
/// in `error`.
bool canWriteJournalPosition(const std::string& path, std::string& error);

/// The directory that holds the state file at `path` ("." for a bare name).
std::string journalPositionDirectory(const std::string& path);

/// Keeps the state file up to date without writing it once per entry.
///
/// The owner of the settlement bookkeeping calls positionMayHaveMoved() when
/// an entry is read or a scan settles, waits until nextWriteDue() (with its
/// other deadlines), and then calls writeIfDue(). That asks `currentPosition`
/// for the state and writes it if it differs from the one on file, or if
/// the file is no longer the one last written or found (deleted, replaced or
/// edited meanwhile), at most once per WRITE_INTERVAL. flush() writes at
/// once, for a clean exit. A state without a position is never written. A
/// failed write prints "State file could
/// not be written: PATH: REASON" on standard error, at most once per
/// FAILURE_REPORT_INTERVAL, and is tried again a WRITE_INTERVAL later.
/// Not thread-safe: `currentPosition` runs on the caller's thread, inside
/// writeIfDue() and flush(), so call them where the bookkeeping may be read.
class journalPositionWriter {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration WRITE_INTERVAL = std::chrono::seconds(1);
  static constexpr clock::duration FAILURE_REPORT_INTERVAL = std::chrono::minutes(1);

  /// `onFile` is the state the file holds now (no position for none).
  journalPositionWriter(std::string path, journalState onFile, std::function<journalState()> currentPosition,
                        std::function<clock::time_point()> now = clock::now);

  void positionMayHaveMoved() { moved_ = true; }
  /// When writeIfDue() will write; nothing while the position has not moved.
  std::optional<clock::time_point> nextWriteDue() const;
  void writeIfDue();
  /// Writes at once. False when the state could not be written; then
  /// `unsaved` (when given) gets the targets it owed, which the file lacks.
  bool flush(std::vector<std::string>* unsaved = nullptr);

 private:
  // What tells the file last written from any other at its path.
  struct fileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t modifiedSeconds;
    long modifiedNanoseconds;
    bool operator==(const fileIdentity&) const = default;
  };

  bool writeIfChanged(std::vector<std::string>* unsaved = nullptr);
  std::optional<fileIdentity> identityOnDisk() const;
  bool fileHoldsPosition() const;
  bool bytesOnDiskAre(const std::string& content) const;

  std::string path_;
  // The bytes on file, as formatJournalState() made them; empty for none.
  std::string onFile_;
  std::function<journalState()> currentPosition_;
  std::function<clock::time_point()> now_;
  bool moved_ = false;
  std::optional<clock::time_point> lastAttempt_;
  std::optional<clock::time_point> lastReport_;
  // The file as written (or found at start); nothing when there is none.
  std::optional<fileIdentity> fileWritten_;
};
