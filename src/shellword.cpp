/*
 * Quotes text for the shell; single quotes inside close, escape and reopen the quoting.
 */
#include "shellword.h"

std::string quoteShellWord(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '\'';
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}
