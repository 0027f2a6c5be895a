#include "journalposition.h"

#include "auditline.h"
#include "output.h"

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes "<key>=<hex digits>" from the front of `text`, with between
// `minDigits` and `maxDigits` digits, and the ";" after it unless `last`.
bool takeField(std::string_view& text, char key, std::size_t minDigits, std::size_t maxDigits, bool last) {
  if (text.size() < 2 || text[0] != key || text[1] != '=') return false;
  text.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < text.size() && isLowerHex(text[digits])) ++digits;
  // The digits are counted to their end first, so an id of 33 digits fails here instead of being
  // cut at 32.
  if (digits < minDigits || digits > maxDigits) return false;
  text.remove_prefix(digits);
  // Nothing may follow the last field, so a valid cursor with text appended is refused.
  if (last) return text.empty();
  if (text.empty() || text[0] != ';') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

bool isJournalCursor(std::string_view text) {
  return takeField(text, 's', 32, 32, false) && takeField(text, 'i', 1, 16, false) &&
         takeField(text, 'b', 32, 32, false) && takeField(text, 'm', 1, 16, false) &&
         takeField(text, 't', 1, 16, false) && takeField(text, 'x', 1, 16, true);
}

bool isJournalPosition(std::string_view text) { return text == JOURNAL_HEAD || isJournalCursor(text); }

bool journalResume::isSavedEntry(const journalEntry& entry) {
  if (checked_ || position_.empty() || position_ == JOURNAL_HEAD) return false;
  // Set before comparing, so whatever the first entry shows is final and the message below is
  // printed at most once.
  checked_ = true;
  if (entry.cursor == position_) return true;
  lost_ = true;
  printErr(
      "Journal position not found, reading on from the next entry there is; changes logged before it may "
      "be missed: ",
      position_);
  return false;
}

std::optional<journalMark> journalEntryIntake::take(const journalEntry& entry) {
  lastEntryRead_ = false;
  if (resume_.isSavedEntry(entry)) return std::nullopt;
  // The cursor of a broken stream may be anything; only a real one is shown,
  // and only a real one can become the saved position.
  const bool validCursor = isJournalCursor(entry.cursor);
  if (entry.damaged) printErr("Journal entry malformed: ", validCursor ? entry.cursor : "(no cursor)");
  // An entry without a valid cursor counts, and leaves the last cursor.
  if (validCursor) lastCursor_ = entry.cursor;
  lastEntryRead_ = true;
  auto target = targetFromJournalMessage(entry.message);
  if (!target) return std::nullopt;
  return journalMark{std::move(*target)};
}
