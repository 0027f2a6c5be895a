#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// What the state file held at start-up.
struct journalPositionRead {
  enum class outcome {
    found,     ///< `cursor` is the saved position
    absent,    ///< no file yet: the first start
    unusable,  ///< unreadable or no cursor; `problem` says why
  };
  outcome result = outcome::absent;
  std::string cursor;
  std::string problem;
};

/// Reads the journal position saved at `path`: one cursor (isJournalCursor)
/// and a newline. Anything else, a file over 4 KiB or a file that is not a
/// regular one is unusable; a missing file is absent. Never blocks (a FIFO is
/// not read) and prints nothing.
journalPositionRead readJournalPosition(const std::string& path);

/// readJournalPosition() for start-up: the saved position, or nothing to
/// start from now. For an unusable file it prints one line on standard error,
/// "State file holds no journal position, starting from now; changes made
/// before this start may be missed: PATH" or "State file could not be read,
/// starting from now; changes made before this start may be missed: PATH:
/// REASON".
std::optional<std::string> loadJournalPosition(const std::string& path);

/// Replaces the file at `path` with `cursor` and a newline, atomically: the
/// bytes go to PATH.tmp in the same directory, which is synced and renamed
/// over PATH, and then the directory is synced. A crash at any point leaves
/// the old position or the new one, and a PATH.tmp left behind by one is
/// overwritten by the next write. Returns false with the reason in `error`.
bool writeJournalPosition(const std::string& path, std::string_view cursor, std::string& error);

/// Keeps the state file up to date without writing it once per entry.
///
/// The owner of the settlement bookkeeping calls positionMayHaveMoved() when
/// an entry is read or a scan settles, waits until nextWriteDue() (with its
/// other deadlines), and then calls writeIfDue(). That asks `currentPosition`
/// for the position and writes it if it differs from the one on file, at most
/// once per WRITE_INTERVAL. flush() writes at once, for a clean exit. An
/// empty position is never written. A failed write prints "State file could
/// not be written: PATH: REASON" on standard error, at most once per
/// FAILURE_REPORT_INTERVAL, and is tried again a WRITE_INTERVAL later.
/// Not thread-safe: `currentPosition` runs on the caller's thread, inside
/// writeIfDue() and flush(), so call them where the bookkeeping may be read.
class journalPositionWriter {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration WRITE_INTERVAL = std::chrono::seconds(1);
  static constexpr clock::duration FAILURE_REPORT_INTERVAL = std::chrono::minutes(1);

  /// `onFile` is the position the file holds now (empty for none).
  journalPositionWriter(std::string path, std::string onFile, std::function<std::string()> currentPosition,
                        std::function<clock::time_point()> now = clock::now);

  void positionMayHaveMoved() { moved_ = true; }
  /// When writeIfDue() will write; nothing while the position has not moved.
  std::optional<clock::time_point> nextWriteDue() const;
  void writeIfDue();
  void flush();

  /// The position last written (or found on file).
  const std::string& written() const { return onFile_; }

 private:
  void write(const std::string& position);

  std::string path_;
  std::string onFile_;
  std::function<std::string()> currentPosition_;
  std::function<clock::time_point()> now_;
  bool moved_ = false;
  std::optional<clock::time_point> lastAttempt_;
  std::optional<clock::time_point> lastReport_;
};
