#pragma once

// The position's bookkeeping: what a journal cursor looks like, the check
// that a resumed follower landed on the saved entry, and the intake that
// turns export entries into marks.

#include <cstdint>
#include <optional>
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

/// A target that one journal entry names.
struct journalMark {
  std::string target;

  bool operator==(const journalMark&) const = default;
};

/// Turns the entries of an export follower into marks, in the order read:
/// drops the saved entry that a resumed follower shows first (journalResume),
/// keeps the last cursor read and takes each one's target
/// (targetFromJournalMessage, in auditline.h). A damaged entry prints "Journal entry
/// malformed: CURSOR" (or "(no cursor)" for one without a valid cursor) on
/// standard error, and its target is still taken from a message that was
/// read whole. An entry without a valid cursor (isJournalCursor) counts,
/// but leaves lastCursor() as it was, so that only a cursor can be saved.
/// One object per follower; the loop hands on each mark before it takes the
/// next entry, so that lastCursor() never runs ahead of a mark.
class journalEntryIntake {
 public:
  /// `startPosition`: the cursor the follower starts at, empty for "now".
  explicit journalEntryIntake(std::string startPosition)
      : resume_(startPosition), lastCursor_(std::move(startPosition)) {}

  /// The mark of `entry`, or nothing when it names no target or is the saved
  /// entry again. Either way the entry counts as read.
  std::optional<journalMark> take(const journalEntry& entry);

  /// The cursor of the last entry read, or the start position before any:
  /// the position the state file saves (scanLedger::savedState).
  const std::string& lastCursor() const { return lastCursor_; }
  /// The last take() read its entry, whether or not it named a target;
  /// false when it was the saved entry again.
  bool lastEntryRead() const { return lastEntryRead_; }
  /// The first entry showed that the saved position is gone (journalResume).
  bool positionLost() const { return resume_.positionLost(); }

 private:
  journalResume resume_;
  std::string lastCursor_;
  bool lastEntryRead_ = false;
};
