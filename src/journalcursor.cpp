#include "journalcursor.h"

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes "<key>=<hex digits>" from the front of `text`, with between
// `minDigits` and `maxDigits` digits, and the ";" after it unless `last`.
bool takeField(std::string_view& text, char key, std::size_t minDigits, std::size_t maxDigits, bool last) {
  if (text.size() < 2 || text[0] != key || text[1] != '=') return false;
  text.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < text.size() && isLowerHex(text[digits])) ++digits;
  if (digits < minDigits || digits > maxDigits) return false;
  text.remove_prefix(digits);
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
