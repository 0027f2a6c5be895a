/*
 * Checks that parseWholeNumber takes text made of digits alone and gives nullopt for anything
 * else.
 */
#include "wholenumber.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(WholeNumber, DigitsOnlyThatFitTheType) {
  // 4294967295 is 2^32 - 1, the largest value that fits; one more must give nullopt, not wrap to
  // 0.
  struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},           {"007", 7u},        {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},  {"-1", std::nullopt}, {"+1", std::nullopt},     {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1x", std::nullopt}, {"0x10", std::nullopt},  {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWholeNumber<std::uint32_t>(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
