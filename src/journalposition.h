#pragma once

// The position's bookkeeping: what a journal cursor looks like, the span of
// entries behind a request, the numbering of the entries read, the check that
// a resumed follower landed on the saved entry, and the intake that turns
// export entries into marks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "journalexport.h"

/// True for a cursor as journalctl writes it, and nothing else:
/// "s=<id>;i=<n>;b=<id>;m=<n>;t=<n>;x=<n>", each id 32 and each n 1 to 16
/// lower-case hexadecimal digits. A saved position is outside input that
/// ends up in the follower's command line, so only this passes.
bool isJournalCursor(std::string_view text);

/// The position before the first entry of the followed units: where a first
/// start begins when the journal holds none of their entries yet, and what
/// the state file then holds until an entry is settled. The follower reads
/// from there with "-n all", so the first entry ever logged is read too; a
/// restart from "now" would skip it.
inline constexpr std::string_view JOURNAL_HEAD = "from the head";

/// True for a position that can be saved and started from: a cursor
/// (isJournalCursor) or JOURNAL_HEAD.
bool isJournalPosition(std::string_view text);

/// The oldest journal entry behind a scan request, carried with the request.
/// The position that the state file saves no longer depends on it: the file
/// lists the targets still owed a scan instead (scanLedger::savedState).
struct journalSpan {
  /// The watcher's read sequence number of the entry (journalReadSequence);
  /// 0 for no entry at all.
  std::uint64_t firstEntry = 0;
  /// The cursor of the entry read just before it: resuming after this reads
  /// that entry again. For the first entry read since start, the position the
  /// follower started from (empty if it started at "now").
  std::string cursorBefore;

  bool empty() const { return firstEntry == 0; }
  /// Keeps whichever of the two spans begins at the older entry.
  void merge(const journalSpan& other);

  bool operator==(const journalSpan&) const = default;
};

/// Numbers the entries that the watcher reads, and remembers the last cursor.
class journalReadSequence {
 public:
  /// `startPosition`: the cursor the follower resumes after, or empty when it
  /// starts at "now".
  explicit journalReadSequence(std::string startPosition) : lastCursor_(std::move(startPosition)) {}

  /// Counts one entry read, with its cursor, and returns the span that
  /// begins at it, for a mark of the target it names. An entry without a
  /// cursor leaves the last cursor as it was.
  journalSpan read(std::string_view cursor);

  /// The cursor of the last entry read, or the start position before any.
  const std::string& lastCursor() const { return lastCursor_; }

 private:
  std::uint64_t entries_ = 0;
  std::string lastCursor_;
};

/// Checks where a follower started with journalExportFollowerCommand landed.
class journalResume {
 public:
  /// `position`: the cursor the follower was started at; JOURNAL_HEAD or
  /// empty when it started at no entry.
  explicit journalResume(std::string position) : position_(std::move(position)) {}

  /// Call for every entry read, in order. True only for a first entry that
  /// is the saved position's own: it was read before the restart, so the
  /// watcher drops it. A first entry that is another one means the saved
  /// entry is gone from the journal (rotated or vacuumed away): prints
  /// "Journal position not found, reading on from the next entry there is;
  /// changes logged before it may be missed: CURSOR" on standard error, and
  /// that entry is read as any other. From JOURNAL_HEAD every entry is new.
  bool isSavedEntry(const journalEntry& entry);
  /// The first entry was not the saved position's: what lay between them is
  /// lost to the watcher.
  bool positionLost() const { return lost_; }

 private:
  std::string position_;
  bool checked_ = false;
  bool lost_ = false;
};

/// A target that one journal entry names, with the span it opens.
struct journalMark {
  std::string target;
  journalSpan span;

  bool operator==(const journalMark&) const = default;
};

/// Turns the entries of an export follower into marks, in the order read:
/// drops the saved entry that a resumed follower shows first (journalResume),
/// numbers the others (journalReadSequence) and takes each one's target
/// (targetFromJournalMessage, in auditline.h). A damaged entry prints "Journal entry
/// malformed: CURSOR" (or "(no cursor)" for one without a valid cursor) on
/// standard error, and its target is still taken from a message that was
/// read whole. An entry without a valid cursor (isJournalCursor) counts,
/// but leaves lastCursor() as it was, so that only a cursor can be saved.
/// One object per follower; the caller keeps
/// take() and the marks it hands on under one lock with the scheduler's
/// spans, so that lastCursor() never runs ahead of a mark.
class journalEntryIntake {
 public:
  /// `startPosition`: the cursor the follower starts at, empty for "now".
  explicit journalEntryIntake(std::string startPosition)
      : resume_(startPosition), sequence_(std::move(startPosition)) {}

  /// The mark of `entry`, or nothing when it names no target or is the saved
  /// entry again. Either way the entry counts as read.
  std::optional<journalMark> take(const journalEntry& entry);

  /// The cursor of the last entry read, or the start position before any:
  /// the position the state file saves (scanLedger::savedState).
  const std::string& lastCursor() const { return sequence_.lastCursor(); }
  /// The span that the last take() gave its entry, whether or not it named a
  /// target; empty when it was the saved entry again.
  const journalSpan& lastSpan() const { return lastSpan_; }
  /// The first entry showed that the saved position is gone (journalResume).
  bool positionLost() const { return resume_.positionLost(); }

 private:
  journalResume resume_;
  journalReadSequence sequence_;
  journalSpan lastSpan_;
};
