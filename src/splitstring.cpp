/*
 * Walks the text with a start index and copies every field out, so the returned strings do not
 * depend on the view.
 */
#include "splitstring.h"

std::vector<std::string> splitString(std::string_view text, char delimiter) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      break;
    }
    fields.emplace_back(text.substr(start, end - start));
    // After a trailing delimiter start equals size() and the loop ends: "a b " gives "a" and "b".
    start = end + 1;
  }
  return fields;
}
