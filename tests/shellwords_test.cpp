// The fuzz targets' shell-word decoder: if it accepted what the shell would
// run as code, the scan-command property would prove nothing.

#include "shellwords.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

// Quoted, escaped and bare pieces that touch join into one word: in --path='it'\''s' the quoted
// it, the escaped quote and the bare s give --path=it's. Newlines after the last word are dropped.
TEST(ShellWords, DecodesLiteralWordsAsTheShellWould) {
  const std::pair<std::string, Words> cases[] = {
      {"docker exec  web", {"docker", "exec", "web"}},
      {"a 'b c' d", {"a", "b c", "d"}},
      {"a --path='it'\\''s'", {"a", "--path=it's"}},
      {"a ''", {"a", ""}},
      {"a 'x\ny'", {"a", "x\ny"}},
      {"a 'b'\n", {"a", "b"}},
      {"a 'b'\n\n  \n", {"a", "b"}},
      {"a \\$x", {"a", "$x"}},
      {"a b\\\nc", {"a", "bc"}},
      {"a \"b c\\\"\"", {"a", "b c\""}},
      {"a '$(x) `y` ; | & * ~ #'", {"a", "$(x) `y` ; | & * ~ #"}},
      {"a\tb\rc", {"a", "b\rc"}},
      {"a b#c x~y", {"a", "b#c", "x~y"}},
      {"a \xff\x81", {"a", "\xff\x81"}},
  };
  // A refused line equals no word list, so it fails here too.
  for (const auto& [line, words] : cases) EXPECT_EQ(decodeShellWords(line), words) << line;
}

// One construct refuses the whole line, with no partial word list. A newline between words counts,
// unlike a trailing one, and so do blank lines. The NUL case passes its length, 7, because a plain
// literal would end at the NUL.
TEST(ShellWords, RefusesAnythingTheShellWouldDoMoreWith) {
  // clang-format off
  const std::string lines[] = {
      "a $(x)", "a `x`", "a $x", "a ; b", "a && b", "a | b", "a & b", "a > f", "a < f", "a (b)",
      "a *", "a b?", "a [b]", "a #c", "a ~root", "A=1 a", "a 'b", "a \"b", "a \"$x\"", "a \"`x`\"",
      "a b\\", "a\nb", "a 'b'\nc", "", "   ", std::string("a 'b\0c'", 7),
  };
  // clang-format on
  for (const auto& line : lines)
    EXPECT_EQ(decodeShellWords(line), std::nullopt) << testing::PrintToString(line);
}

}  // namespace
