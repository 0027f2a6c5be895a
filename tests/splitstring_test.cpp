/*
 * Runs splitString over a table of texts, delimiters and expected fields.
 */
#include "splitstring.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  std::string text;
  char delimiter;
  std::vector<std::string> fields;
};

// An empty field is kept unless it comes last: "a||b" gives a, empty, b, but "a|" gives a alone,
// and "||" gives two empty fields, not three.
TEST(SplitString, EmptyFieldRules) {
  const SplitCase cases[] = {
      {"", '|', {}},
      {"a", '|', {"a"}},
      {"a|b", '|', {"a", "b"}},
      {"a||b", '|', {"a", "", "b"}},
      {"|a", '|', {"", "a"}},
      {"a|", '|', {"a"}},
      {"|", '|', {""}},
      {"||", '|', {"", ""}},
      {"a b\n", ' ', {"a", "b\n"}},
      {" \t\r\n", '|', {" \t\r\n"}},
      {"A=1=", '=', {"A", "1"}},
      {std::string("x\0y|z", 5), '|', {std::string("x\0y", 3), "z"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitString(c.text, c.delimiter), c.fields) << "text: \"" << c.text << "\"";
}

}  // namespace
