/*
 * Checks how notes that journald dropped messages become journalGap values. Two readers are
 * covered: gapFromEntry works on structured entries and decides by message id, while
 * gapFromShortLine has only a text line and must judge its sender and shape. Both are expected to
 * give the same cause wording and a numeric count. The last test folds such gaps together with the
 * one for a lost position, as merge combines causes and counts.
 */
#include "journalgap.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// The message is built before unit and dropped are moved from, so those moves have to stay last.
journalEntry suppression(std::string unit, std::string dropped) {
  journalEntry entry;
  entry.cursor = "s=1;i=2";
  entry.message = "Suppressed " + dropped + " messages from " + unit;
  entry.messageId = std::string(SUPPRESSION_MESSAGE_ID);
  entry.objectUnit = std::move(unit);
  entry.dropped = std::move(dropped);
  return entry;
}

TEST(JournalGap, SuppressionEntryIsKnownByItsMessageId) {
  auto gap = gapFromEntry(suppression("smbd.service", "2412"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->causes, std::vector<std::string>{"journald suppressed 2412 messages from smbd.service"});
  EXPECT_EQ(gap->dropped, 2412u);

  // The text alone is no gap on the export path: anyone may log it.
  journalEntry imitation = suppression("smbd.service", "5");
  imitation.messageId.clear();
  EXPECT_FALSE(gapFromEntry(imitation));
  imitation.messageId = "a596d6fe7bfa4994828e72309e95d61f";
  EXPECT_FALSE(gapFromEntry(imitation));

  // A count journald did not give, or one that is no number, is still a gap.
  journalEntry noCount = suppression("smbd.service", "");
  auto uncounted = gapFromEntry(noCount);
  ASSERT_TRUE(uncounted);
  // Zero stands for an unknown count, and the cause then says "some" in place of a number.
  EXPECT_EQ(uncounted->dropped, 0u);
  EXPECT_EQ(uncounted->causes.front(), "journald suppressed some messages from smbd.service");
  // A number with trailing text must be refused whole: reading its leading digits would give 12
  // here.
  noCount.dropped = "12x";
  EXPECT_EQ(gapFromEntry(noCount)->dropped, 0u);
}

TEST(JournalGap, ShortLinesTable) {
  struct lineCase {
    std::string what;
    std::string line;
    // Kept apart from zero, since a gap with an unknown count is also a gap.
    std::optional<std::uint64_t> dropped;  // nothing: no gap
    std::string unit;
  };
  // The accepted rows vary timestamp, pid, unit and final newline. The refused ones hold nearly
  // the same text but differ in sender, pid, count or ending, so searching a line for "Suppressed"
  // would not be enough.
  const lineCase cases[] = {
      {"journald's own line", "Dec 24 21:35:43 host systemd-journald[250]: Suppressed 1234 messages from smbd.service\n",
       1234, "smbd.service"},
      {"without a newline", "Dec 24 21:35:43 host systemd-journald[250]: Suppressed 7 messages from smbd.service", 7,
       "smbd.service"},
      {"another followed unit", "Dec 24 21:35:43 h systemd-journald[1]: Suppressed 1 messages from nmbd.service\n", 1,
       "nmbd.service"},
      {"an ISO timestamp", "2026-12-24T21:35:43+0000 host systemd-journald[250]: Suppressed 3 messages from smbd.service",
       3, "smbd.service"},
      {"a sender without a pid", "Dec 24 21:35:43 host systemd-journald: Suppressed 3 messages from smbd.service", 3,
       "smbd.service"},
      {"an audit line naming a file of that text",
       "Dec 24 21:35:43 host smbd_audit[3799]: u|127.0.0.1|pc|alice|create_file|ok|/x: Suppressed 5 messages from "
       "smbd.service",
       std::nullopt, ""},
      {"smbd writing the text", "Dec 24 21:35:43 host smbd[3799]: Suppressed 5 messages from smbd.service",
       std::nullopt, ""},
      {"a further line of a message", "                          host systemd-journald[250]: Suppressed 5 messages "
       "from smbd.service", std::nullopt, ""},
      {"a sender that only ends like journald", "Dec 24 21:35:43 host not-systemd-journald[1]: Suppressed 5 messages "
       "from smbd.service", std::nullopt, ""},
      {"more text after the unit", "Dec 24 21:35:43 host systemd-journald[250]: Suppressed 5 messages from smbd.service "
       "and more", std::nullopt, ""},
      {"no count", "Dec 24 21:35:43 host systemd-journald[250]: Suppressed  messages from smbd.service", std::nullopt,
       ""},
      {"a bad pid", "Dec 24 21:35:43 host systemd-journald[x]: Suppressed 5 messages from smbd.service", std::nullopt,
       ""},
      {"another note of journald", "Dec 24 21:35:43 host systemd-journald[250]: Journal started", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gap = gapFromShortLine(c.line);
    // Has to be an ASSERT: after a mismatch the loop would go on to dereference an empty
    // c.dropped.
    ASSERT_EQ(gap.has_value(), c.dropped.has_value());
    if (!gap) continue;
    EXPECT_EQ(gap->dropped, *c.dropped);
    EXPECT_EQ(gap->causes,
              std::vector<std::string>{"journald suppressed " + std::to_string(*c.dropped) + " messages from " + c.unit});
  }
}

TEST(JournalGap, GapsFoldIntoOne) {
  journalGap folded;
  EXPECT_TRUE(folded.empty());
  auto first = *gapFromEntry(suppression("smbd.service", "10"));
  auto second = *gapFromEntry(suppression("smbd.service", "10"));
  folded.merge(first);
  folded.merge(positionNotFoundGap());
  folded.merge(second);
  // The same cause once, the counts summed.
  EXPECT_EQ(folded.causes, (std::vector<std::string>{"journald suppressed 10 messages from smbd.service",
                                                     "the saved journal position was not found"}));
  EXPECT_EQ(folded.dropped, 20u);

  journalGap huge = second;
  // One below the maximum, so adding it to 20 would wrap round to 18; the sum must stop at the
  // maximum instead.
  huge.dropped = std::numeric_limits<std::uint64_t>::max() - 1;
  folded.merge(huge);
  EXPECT_EQ(folded.dropped, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
