#include "journalentryintake.h"

#include "auditline.h"
#include "journalcursor.h"
#include "output.h"

std::optional<journalMark> journalEntryIntake::take(const journalEntry& entry) {
  if (resume_.isSavedEntry(entry)) return std::nullopt;
  // The cursor of a broken stream may be anything; only a real one is shown,
  // and only a real one can become the saved position.
  const bool validCursor = isJournalCursor(entry.cursor);
  if (entry.damaged) printErr("Journal entry malformed: ", validCursor ? entry.cursor : "(no cursor)");
  journalSpan span = sequence_.read(validCursor ? std::string_view(entry.cursor) : std::string_view());
  auto target = targetFromJournalMessage(entry.message);
  if (!target) return std::nullopt;
  return journalMark{std::move(*target), std::move(span)};
}
