#include "auditline.h"

#include <gtest/gtest.h>

#include <vector>

#include "splitstring.h"

namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> target;
};

TEST(JournalLine, TargetIsTheFourthField) {
  const LineCase cases[] = {
      {"a|b|c|alice|x\n", "alice"},
      {"a|b|c|bob\n", "bob"},
      {"a|b|c|bob", "bob"},
      {"a|b|c|bob\r\n", "bob\r"},
      {"a|b|c|bob\n\n", "bob\n"},
      {"a|b|c||x\n", ""},
      {"Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|__groupfolders/4|pwrite_send|ok|/srv/x\n",
       "__groupfolders/4"},
      {"no bar at all\n", std::nullopt},
      {"a|b|c\n", std::nullopt},
      {"a|b|c|\n", std::nullopt},
      {"|\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {std::string("a|b|c|al\0ice|x\n", 15), "al"},
      {std::string("a|b\0|c|alice\n", 13), std::nullopt},
      {"a|b|c|d|e|f|g|h\n", "d"},
      {"a|b|c|d|\n", "d"},
      {"||||\n", ""},
      {"|||\n", std::nullopt},
      {"|||x", "x"},
      {"a|b|c|\n\n", "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targetFromJournalLine(c.line), c.target) << testing::PrintToString(c.line);
}

// The target is defined as field 3 of splitString's fields; the watcher
// finds it without splitting the whole line. Compare the two on every string
// of up to eight characters from an alphabet that holds every byte that
// matters to either.
std::optional<std::string> targetBySplitting(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find('|') == std::string_view::npos) return std::nullopt;
  auto fields = splitString(line, '|');
  if (fields.size() < 4) return std::nullopt;
  return fields[3];
}

TEST(JournalLine, AgreesWithSplittingTheWholeLine) {
  const char alphabet[] = {'a', '|', '\n', '\0', '\r'};
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 8; ++length) {
    std::vector<std::size_t> digits(length, 0);
    for (;;) {
      std::string line;
      for (std::size_t d : digits) line += alphabet[d];
      ASSERT_EQ(targetFromJournalLine(line), targetBySplitting(line)) << testing::PrintToString(line);
      ++checked;
      std::size_t i = 0;
      while (i < length && ++digits[i] == sizeof alphabet) digits[i++] = 0;
      if (i == length) break;
    }
  }
  EXPECT_EQ(checked, 488281u);  // 5^0 + 5^1 + ... + 5^8
}

}  // namespace
