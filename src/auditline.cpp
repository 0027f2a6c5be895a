#include "auditline.h"

std::optional<std::string> targetFromJournalLine(std::string_view line) {
  // The name ends where a C string of the line would; only the terminator is
  // dropped, so a carriage return before it stays part of the name.
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Find the fourth field the way splitString would cut it, without cutting
  // the rest of the line: it runs from the third "|" to the fourth one, or to
  // the end, where a final field only exists if it is not empty.
  std::size_t start = 0;
  for (int bar = 0; bar < 3; ++bar) {
    std::size_t at = line.find('|', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  std::size_t end = line.find('|', start);
  if (end == std::string_view::npos) {
    if (start == line.size()) return std::nullopt;
    end = line.size();
  }
  return std::string(line.substr(start, end - start));
}

std::optional<std::string> targetFromJournalMessage(std::string_view message) {
  // The line rule drops the newline that ends a line; a newline at the end
  // of a message is part of it. Only then does the line need building.
  if (!message.empty() && message.back() == '\n' && message.find('\0') == std::string_view::npos)
    return targetFromJournalLine(std::string(message) + '\n');
  return targetFromJournalLine(message);
}
