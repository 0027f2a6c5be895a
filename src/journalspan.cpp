/*
 * Numbers journal entries as they are read and picks the cursor to resume from, so that no
 * outstanding entry is skipped.
 */
#include "journalspan.h"

void journalSpan::merge(const journalSpan& other) {
  if (other.empty()) return;
  if (empty() || other.firstEntry < firstEntry) *this = other;
}

std::string positionToSave(std::span<const journalSpan> outstanding, std::string_view lastRead) {
  journalSpan oldest;
  for (const journalSpan& span : outstanding) oldest.merge(span);
  return std::string(oldest.empty() ? lastRead : oldest.cursorBefore);
}

journalSpan journalReadSequence::read(std::string_view cursor) {
  // Copies lastCursor_ before this entry's cursor replaces it; counting from 1 leaves 0 for empty
  // spans.
  journalSpan span{++entries_, lastCursor_};
  if (!cursor.empty()) lastCursor_ = cursor;
  return span;
}
