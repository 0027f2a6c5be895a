#include "journalspan.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(JournalSpan, MergeKeepsTheOlderEntry) {
  const journalSpan none;
  const journalSpan third{3, "c2"};
  const journalSpan fifth{5, "c4"};
  struct {
    journalSpan into, other, merged;
  } cases[] = {
      {none, none, none},
      {none, third, third},
      {third, none, third},
      {third, fifth, third},
      {fifth, third, third},
      {third, third, third},
      {journalSpan{1, ""}, fifth, journalSpan{1, ""}},
  };
  for (auto c : cases) {
    c.into.merge(c.other);
    EXPECT_EQ(c.into, c.merged) << c.into.firstEntry << " " << c.other.firstEntry;
  }
}

TEST(JournalSpan, ThePositionIsJustBeforeTheOldestUnsettledEntry) {
  struct {
    const char* what;
    std::vector<journalSpan> outstanding;
    std::string lastRead;
    std::string position;
  } cases[] = {
      {"all settled: the last entry read", {}, "c9", "c9"},
      {"empty spans are settled ones", {journalSpan{}, journalSpan{}}, "c9", "c9"},
      {"one target waits", {journalSpan{4, "c3"}}, "c9", "c3"},
      {"the oldest of several",
       {journalSpan{7, "c6"}, journalSpan{}, journalSpan{2, "c1"}, journalSpan{5, "c4"}},
       "c9",
       "c1"},
      {"the first entry since start is unsettled: the start position",
       {journalSpan{1, "start"}},
       "c9",
       "start"},
      {"started at now, the first entry unsettled: no position yet", {journalSpan{1, ""}}, "c9", ""},
      {"nothing read since a start at now", {}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(positionToSave(c.outstanding, c.lastRead), c.position) << c.what;
}

// The bookkeeping that a scheduler keeps for one target, driven through a
// run of entries and scan outcomes: the saved position never passes an entry
// whose target has not been scanned successfully since.
TEST(JournalSpan, ASequenceOfReadsAndScans) {
  journalReadSequence sequence("start");
  journalSpan aliceWaiting, aliceRunning, bobWaiting;
  auto position = [&] {
    return positionToSave(std::vector{aliceWaiting, aliceRunning, bobWaiting}, sequence.lastCursor());
  };
  EXPECT_EQ(position(), "start");

  aliceWaiting.merge(sequence.read("c1"));  // alice
  EXPECT_EQ(aliceWaiting, (journalSpan{1, "start"}));
  sequence.read("c2");  // no target
  EXPECT_EQ(position(), "start");

  aliceRunning = std::exchange(aliceWaiting, {});  // alice's scan starts
  aliceWaiting.merge(sequence.read("c3"));         // alice again, during the scan
  bobWaiting.merge(sequence.read("c4"));           // bob
  bobWaiting.merge(sequence.read("c5"));           // bob again: the older mark stays
  EXPECT_EQ(bobWaiting, (journalSpan{4, "c3"}));
  aliceRunning = {};  // alice's scan succeeds: c1 is settled, c3 is not
  EXPECT_EQ(position(), "c2");

  aliceRunning = std::exchange(aliceWaiting, {});  // alice's further scan starts
  aliceWaiting.merge(aliceRunning);                // and fails: its entries wait for the retry
  aliceRunning = {};
  EXPECT_EQ(position(), "c2");
  bobWaiting = {};  // bob scanned successfully
  EXPECT_EQ(position(), "c2");
  aliceWaiting = {};  // alice's retry succeeds
  EXPECT_EQ(position(), "c5");

  // An entry without a cursor keeps the last one.
  EXPECT_EQ(sequence.read(""), (journalSpan{6, "c5"}));
  EXPECT_EQ(sequence.lastCursor(), "c5");
  EXPECT_EQ(sequence.read("c7"), (journalSpan{7, "c5"}));
}

}  // namespace
