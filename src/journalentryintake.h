#pragma once

#include <optional>
#include <string>

#include "journalexport.h"
#include "journalresume.h"
#include "journalspan.h"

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
  /// the position to save when nothing is outstanding (positionToSave).
  const std::string& lastCursor() const { return sequence_.lastCursor(); }

 private:
  journalResume resume_;
  journalReadSequence sequence_;
};
