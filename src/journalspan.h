#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

/// The oldest unsettled journal entry behind a scan request, pending or
/// running. An entry is settled when it names no target, or when a scan of
/// its target that started after it has succeeded; the position to save is
/// the newest entry up to which every entry is settled.
///
/// Each target keeps one span for the marks that wait for its next scan and
/// one for its running scan, so the bookkeeping is O(targets) however many
/// entries arrive: a scan that starts takes over the waiting span, a success
/// drops the running one, and a failure merges it back into the waiting one.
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

/// The position to save: the cursorBefore of the oldest of `outstanding`
/// (empty spans are ignored), or `lastRead`, the cursor of the last entry
/// read, when nothing is outstanding. Empty means there is no position yet.
std::string positionToSave(std::span<const journalSpan> outstanding, std::string_view lastRead);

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
