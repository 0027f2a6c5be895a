/*
 * Feeds hand-made entries to a journalEntryIntake and checks, after each one, the mark that take()
 * returns and the cursor it holds as last. A mark names the target and carries the entry's number
 * and the cursor held before that entry. The intake keeps state between calls, so the steps of a
 * test depend on their order.
 */
#include "journalentryintake.h"

#include <gtest/gtest.h>

#include <vector>

#include "fuzzsupport.h"

namespace {

std::string cursor(int i) {
  return "s=c0c6b291db88438c9bb2cadaadbb6338;i=" + std::to_string(i) +
         ";b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
}

journalEntry entry(int i, std::string message, bool damaged = false) {
  return {cursor(i), std::move(message), damaged};
}

// One call of take(): the entry given, the mark expected back (nullopt for none), and lastCursor()
// afterwards.
struct Step {
  journalEntry entry;
  std::optional<journalMark> mark;
  std::string lastCursor;
};

void run(journalEntryIntake& intake, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(intake.take(steps[i].entry), steps[i].mark) << "step " << i;
    EXPECT_EQ(intake.lastCursor(), steps[i].lastCursor) << "step " << i;
  }
}

TEST(JournalEntryIntake, AResumedFollowerDropsTheSavedEntryAndNumbersTheRest) {
  CapturedFd err(2);
  journalEntryIntake intake(cursor(5));
  // The dropped saved entry gets no number, but the one without a target does: bob is 1, "no
  // target" 2 and ca 3. The explicit length 14 keeps the NUL byte in the message, where the target
  // name ends.
  run(intake,
      {
          {entry(5, "u|ip|pc|alice"), std::nullopt, cursor(5)},
          {entry(6, "u|ip|pc|bob|x"), journalMark{"bob", {1, cursor(5)}}, cursor(6)},
          {entry(7, "no target"), std::nullopt, cursor(7)},
          {entry(8, std::string("u|ip|pc|ca\0rol", 14)), journalMark{"ca", {3, cursor(7)}}, cursor(8)},
          // The saved entry again, later on, is an entry like any other.
          {entry(5, "u|ip|pc|alice"), journalMark{"alice", {4, cursor(8)}}, cursor(5)},
      });
  EXPECT_EQ(err.release(), "");
}

TEST(JournalEntryIntake, AFollowerThatLandedElsewhereSaysSoAndReadsThatEntry) {
  CapturedFd err(2);
  journalEntryIntake intake(cursor(5));
  // The unmatched entry is number 1, and its mark still carries the saved cursor as the position
  // before it.
  run(intake, {{entry(9, "u|ip|pc|dave"), journalMark{"dave", {1, cursor(5)}}, cursor(9)}});
  EXPECT_EQ(
      err.release(),
      "Journal position not found, reading on from the next entry there is; changes logged before it may "
      "be missed: " +
          cursor(5) + "\n");
}

TEST(JournalEntryIntake, StartedAtNowTheFirstSpanHasNoPositionBeforeIt) {
  journalEntryIntake intake("");
  run(intake, {{entry(1, "u|ip|pc|erin"), journalMark{"erin", {1, ""}}, cursor(1)}});
}

TEST(JournalEntryIntake, ADamagedEntryIsReportedAndStillCounts) {
  CapturedFd err(2);
  journalEntryIntake intake("");
  // Entries without a usable cursor are counted but leave the last cursor alone, so gina is number
  // 4 after cursor(1). Her own cursor, "s=1", does not replace it either, though her entry is not
  // reported.
  run(intake,
      {
          {entry(1, "u|ip|pc|frank", true), journalMark{"frank", {1, ""}}, cursor(1)},
          {journalEntry{"", "", true}, std::nullopt, cursor(1)},
          {journalEntry{"bad\ncursor", "", true}, std::nullopt, cursor(1)},
          {journalEntry{"s=1", "u|ip|pc|gina", false}, journalMark{"gina", {4, cursor(1)}}, cursor(1)},
      });
  EXPECT_EQ(err.release(),
            "Journal entry malformed: " + cursor(1) +
                "\nJournal entry malformed: (no cursor)\nJournal entry malformed: (no cursor)\n");
}

}  // namespace
