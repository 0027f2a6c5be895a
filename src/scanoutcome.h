#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// How one scan, or one attempt at a scan, ended: what the ledger settles it
/// with (scanLedger::settle).
enum class scanOutcome {
  /// It ran to its end and succeeded: what it covered is settled.
  succeeded,
  /// It ran and failed: retried with back-off, still owed.
  failed,
  /// Stopped before its end by the service's stop or by the timeout, whatever
  /// its exit status: never settled, still owed, so run again (after a stop,
  /// at the next start).
  cutShort,
  /// Its command cannot be built or run, and no retry can change that: the
  /// request is dropped, with an error line.
  unscannable,
  /// Its path was gone: a wider scope that covers it takes its place, queued
  /// at once, and the failures in a row stay as they were.
  widened,
};

/// The line that tells how a scan ended: printed at `at`, the text before
/// the target, and the target or what the scan covered.
struct resultLine {
  enum class level { out, warning, error };
  level at;
  std::string prefix;
  std::string subject;
};

/// What one scan's output and exit status say about it. occ exits 0 on
/// nearly every failure, so the verdict comes from what it prints:
enum class scanVerdict {
  /// It exited 0 and occ's summary table shows that the scan ran (with
  /// `errors` and `notes` when the table counts errors that no retry could
  /// mend), or a command that is not occ printed nothing and exited 0.
  succeeded,
  /// Nothing or not all was recorded, and a later try can do better: another
  /// scan holds the scanner lock, the database was locked, the scan threw, or
  /// the command exited non-zero (maintenance mode, an upgrade pending, a
  /// stopped container), or occ printed no summary.
  failed,
  /// occ says "Interrupted by user": a SIGTERM stopped it half-way.
  cutShort,
  /// The scan's path is gone (`missingPath`): a scan of an existing parent
  /// must take its place at once.
  pathNotFound,
  /// The target does not exist in Nextcloud ("Unknown user", "Folder not
  /// found"): no retry can help until the admin fixes the name.
  unscannable,
};

struct scanReport {
  scanVerdict verdict = scanVerdict::succeeded;
  /// Why, for anything but a clean success: the message occ printed
  /// ("Another process is already scanning"), what occ or the docker client
  /// said of a failed run ("maintenance mode", "container not running"), or
  /// else how the command ended ("exited with status 1").
  std::string reason;
  /// With pathNotFound: the path occ could not find, as occ names it
  /// (`/alice/files/Docs`).
  std::string missingPath;
  /// The sum of the summary table's Errors column.
  long errors = 0;
  /// occ's own lines besides its progress and its summary (the lines that
  /// explain errors), at most NOTE_LINES of them.
  std::vector<std::string> notes;
};

/// Reads a scan's output line by line as it comes, in constant memory, and
/// gives the verdict once the scan has ended. The messages it knows are those
/// that occ 28 to 32 print in English (the table in scanoutcome.cpp).
class scanOutputReader {
 public:
  static constexpr std::size_t NOTE_LINES = 10;
  static constexpr std::size_t NOTE_BYTES = 512;

  /// One whole line of the scan's stdout or stderr, without its newline.
  void line(std::string_view text);
  /// The verdict, from the lines so far and the scan's wait status.
  scanReport finish(int waitStatus) const;

 private:
  bool sawOutput = false;
  bool sawSummary = false;
  // Column of "Errors" in the summary's header, when it has one.
  int errorsColumn = -1;
  long errors = 0;
  // The first message that decided the verdict, per kind.
  std::string retryable;
  std::string unscannable;
  // What occ or the docker client said of a failure that its exit status
  // shows: "maintenance mode".
  std::string explanation;
  std::string missingPath;
  bool interrupted = false;
  bool pathMissing = false;
  std::vector<std::string> notes;
};

/// Cuts a scan's output, as it arrives in pieces, into whole lines, keeping
/// at most MAX_LINE bytes of a line that has not ended yet: a longer one is
/// handed on in parts, so that a scan that prints without a newline cannot
/// grow memory.
class outputLines {
 public:
  static constexpr std::size_t MAX_LINE = 4096;

  /// Calls `onLine(std::string_view)` for each line that `bytes` completes.
  template <typename F>
  void feed(std::string_view bytes, F&& onLine) {
    while (!bytes.empty()) {
      auto newline = bytes.find('\n');
      auto piece = bytes.substr(0, newline);
      std::size_t room = MAX_LINE - partial.size();
      if (piece.size() >= room) {
        partial.append(piece.substr(0, room));
        onLine(std::string_view(partial));
        partial.clear();
        bytes.remove_prefix(room);
        continue;
      }
      if (newline == std::string_view::npos) {
        partial.append(piece);
        return;
      }
      partial.append(piece);
      onLine(std::string_view(partial));
      partial.clear();
      bytes.remove_prefix(newline + 1);
    }
  }
  /// The output has ended: hands on its last line if it had no newline.
  template <typename F>
  void finish(F&& onLine) {
    if (!partial.empty()) onLine(std::string_view(partial));
    partial.clear();
  }

 private:
  std::string partial;
};
