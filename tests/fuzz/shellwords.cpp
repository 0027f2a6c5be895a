/*
 * Walks the line once, building the current word and adding it to the list at a blank or at the
 * end of the command. Quotes and backslashes only append to the current word, so adjacent pieces
 * join. Input it can't take literally returns nullopt at once, and callers never get a partial
 * list.
 */
#include "shellwords.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::vector<std::string>> decodeShellWords(std::string_view line) {
  // The shell gets the command as a C string and would stop at a NUL byte.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty argument counts: a '' gives two words, the
  // second empty.
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };

  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (isBlank(c)) {
      endWord();
    } else if (c == '\n') {
      // The end of the command; only blank lines may follow.
      for (std::size_t j = i + 1; j < line.size(); ++j)
        if (!isBlank(line[j]) && line[j] != '\n') return std::nullopt;
      break;
    } else if (c == '\'') {
      // Backslash is literal in here, so 'it'\''s' is read as three pieces that join into it's.
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      inWord = true;
      i = close;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return std::nullopt;
      if (line[i + 1] != '\n') {  // backslash-newline joins two lines
        word += line[i + 1];
        inWord = true;
      }
      ++i;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '$' || line[j] == '`') return std::nullopt;
        // Before other characters the backslash itself stays: "\x" keeps both.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("$`\"\\\n").find(line[j + 1]) != std::string_view::npos) {
          if (line[j + 1] != '\n') word += line[j + 1];
          ++j;
        } else {
          word += line[j];
        }
      }
      if (j == line.size()) return std::nullopt;
      inWord = true;
      i = j;
    } else if (std::string_view("|&;<>()$`*?[").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else if ((c == '#' || c == '~') && !inWord) {
      // Inside a word both are literal, as in a#b.
      return std::nullopt;
    } else if (c == '=' && words.empty()) {
      return std::nullopt;  // an assignment before the command name
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  // Success therefore means at least one word.
  if (words.empty()) return std::nullopt;
  return words;
}
