/*
 * Checks that the parser reads a run of top-level values into a list, and that one fault anywhere
 * refuses the whole text.
 */
#include "jsonvalue.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonValue, ReadsWhatOccPrints) {
  auto values = parseJsonValues(R"([{"id":1,"acl":false,"size":-3.5e2,"m":"Team \u00c4 \"x\"\/y","g":[],"n":null}])"
                                "\n" R"({"a":["b"]})");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  const jsonValue& folder = values->at(0).items.at(0);
  EXPECT_EQ(folder.find("id")->text, "1");
  EXPECT_EQ(folder.find("acl")->what, jsonValue::kind::boolean);
  EXPECT_FALSE(folder.find("acl")->flag);
  EXPECT_EQ(folder.find("size")->text, "-3.5e2");
  EXPECT_EQ(folder.find("m")->text, "Team \xc3\x84 \"x\"/y");
  EXPECT_TRUE(folder.find("g")->isArray());
  EXPECT_EQ(folder.find("n")->what, jsonValue::kind::null);
  EXPECT_EQ(folder.find("missing"), nullptr);
  EXPECT_EQ(values->at(1).find("a")->items.at(0).text, "b");
  // Values one right after another, as pieces of one long line are joined.
  EXPECT_EQ(parseJsonValues(R"({"a":[]}{"b":[]})")->size(), 2u);
  // Empty input is a success with no values, unlike a refusal, which has no list at all.
  EXPECT_EQ(parseJsonValues("")->size(), 0u);
  EXPECT_TRUE(parseJsonValues("true")->at(0).flag);
  // A pair of surrogates is one character.
  EXPECT_EQ(parseJsonValues(R"("\ud83d\ude00")")->at(0).text, "\xf0\x9f\x98\x80");
}

// Strings must hold valid Unicode: half a surrogate pair is refused as an escape and as raw bytes
// (ed a0 80), and so is c3 without its second byte.
TEST(JsonValue, RefusesWhatIsNotJson) {
  const std::string bad[] = {
      "{",
      "[1,]",
      R"({"a" 1})",
      R"("unterminated)",
      R"("\x")",
      R"("\ud83d")",
      R"("\ude00")",
      "\"a\x01\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "01x",
      "tru",
      "-",
      "1.",
      "Folder not found: 99",
      std::string(MAX_JSON_DEPTH + 1, '['),
  };
  for (const auto& text : bad) EXPECT_FALSE(parseJsonValues(text)) << text;
}
