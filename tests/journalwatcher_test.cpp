/*
 * Checks which field of an audit line in the journal is taken as the target to scan.
 */
#include "journalwatcher.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> target;
};

// One newline at the end is cut off, and a NUL ends the line early, so bars behind it do not
// count. An empty field is a target only if another bar closes it.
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(targetFromJournalLine(c.line), c.target) << testing::PrintToString(c.line);
}

}  // namespace
