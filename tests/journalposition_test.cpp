/*
 * Checks how a journal follower picks up where it stopped, from the bottom up: which texts pass as
 * a cursor, how the first entry read is matched against the saved cursor, and how an intake turns
 * entries into marks while remembering the last usable cursor. The intake tests feed one intake
 * through run(), so each step builds on those before it. Reports go to stderr, so tests that check
 * them capture descriptor 2 before building the object.
 */
#include "journalposition.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fuzzsupport.h"

namespace {

const std::string CURSOR =
    "s=c0c6b291db88438c9bb2cadaadbb6338;i=1f;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=663325a2c3324;"
    "x=530e6be2f44441f4";

// The whole text has to match, with the fields in fixed order and hex digits in lower case. An i
// of 16 digits passes and one of 17 fails, as do an empty i and an s of 31 digits; a single
// trailing newline or NUL is enough to refuse a cursor.
TEST(JournalCursor, OnlyJournalctlsCursorSyntaxPasses) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {CURSOR, true},
      {"s=26732e8caa0e46e5a96472175944d87b;i=3;b=14342560c2454f9fba4b6a1a469b8f6c;m=1dcd659f;t=663325e0488ef;"
       "x=1d8ea440457b54f7",
       true},
      {"s=00000000000000000000000000000000;i=ffffffffffffffff;b=00000000000000000000000000000000;m=0;t=0;x=0",
       true},
      {"", false},
      {"garbage", false},
      {CURSOR + "\n", false},
      {CURSOR + ";", false},
      {CURSOR + "'", false},
      {"'" + CURSOR, false},
      {CURSOR.substr(0, CURSOR.size() - 1) + "G", false},
      {"s=C0C6B291DB88438C9BB2CADAADBB6338;i=1;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x=0", false},
      {"s=c0c6b291db88438c9bb2cadaadbb633;i=1;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x=0", false},
      {"s=c0c6b291db88438c9bb2cadaadbb6338;i=;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x=0", false},
      {"s=c0c6b291db88438c9bb2cadaadbb6338;i=10000000000000000;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x="
       "0",
       false},
      {"i=1;s=c0c6b291db88438c9bb2cadaadbb6338;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x=0", false},
      {"s=c0c6b291db88438c9bb2cadaadbb6338;i=1;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0", false},
      {"s=c0c6b291db88438c9bb2cadaadbb6338;i=1;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=0;x=0 -f", false},
      {"s=c0c6b291db88438c9bb2cadaadbb6338;i=1;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=$(reboot);x=0",
       false},
      {CURSOR + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJournalCursor(c.text), c.valid) << c.text;
}

// The first entry decides. If it is the saved one, the answer is true once, and the same entry
// asked about again gets false. If it differs, the loss is reported a single time. An empty cursor
// leaves nothing to look for, so nothing is reported.
TEST(JournalResume, DropsTheSavedEntryAndSaysWhenItIsGone) {
  const journalEntry saved{CURSOR, "u|ip|pc|alice", false};
  const journalEntry other{"s=1", "u|ip|pc|bob", false};
  {
    CapturedFd err(2);
    journalResume resume(CURSOR);
    EXPECT_TRUE(resume.isSavedEntry(saved));
    EXPECT_FALSE(resume.isSavedEntry(other));
    EXPECT_FALSE(resume.isSavedEntry(saved));
    EXPECT_EQ(err.release(), "");
  }
  {
    CapturedFd err(2);
    journalResume resume(CURSOR);
    EXPECT_FALSE(resume.isSavedEntry(other));
    EXPECT_FALSE(resume.isSavedEntry(saved));
    EXPECT_EQ(err.release(),
              "Journal position not found, reading on from the next entry there is; changes logged before it "
              "may be missed: " +
                  CURSOR + "\n");
  }
  {
    CapturedFd err(2);
    journalResume resume("");
    EXPECT_FALSE(resume.isSavedEntry(other));
    EXPECT_EQ(err.release(), "");
  }
}

std::string cursor(int i) {
  return "s=c0c6b291db88438c9bb2cadaadbb6338;i=" + std::to_string(i) +
         ";b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
}

journalEntry entry(int i, std::string message, bool damaged = false) {
  return {cursor(i), std::move(message), damaged};
}

// What the intake must return for the entry, and the cursor it must hold afterwards.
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

// The saved entry gives no mark, and an entry without a target still moves the cursor on. The
// target is the fourth field, up to the next bar or a NUL: bob|x gives bob. The explicit length 14
// keeps the NUL and "rol" in the string, which would otherwise end at "ca" before reaching the
// intake.
TEST(JournalEntryIntake, AResumedFollowerDropsTheSavedEntryAndReadsTheRest) {
  CapturedFd err(2);
  journalEntryIntake intake(cursor(5));
  run(intake,
      {
          {entry(5, "u|ip|pc|alice"), std::nullopt, cursor(5)},
          {entry(6, "u|ip|pc|bob|x"), journalMark{"bob"}, cursor(6)},
          {entry(7, "no target"), std::nullopt, cursor(7)},
          {entry(8, std::string("u|ip|pc|ca\0rol", 14)), journalMark{"ca"}, cursor(8)},
          // The saved entry again, later on, is an entry like any other.
          {entry(5, "u|ip|pc|alice"), journalMark{"alice"}, cursor(5)},
      });
  EXPECT_EQ(err.release(), "");
}

TEST(JournalEntryIntake, AFollowerThatLandedElsewhereSaysSoAndReadsThatEntry) {
  CapturedFd err(2);
  journalEntryIntake intake(cursor(5));
  run(intake, {{entry(9, "u|ip|pc|dave"), journalMark{"dave"}, cursor(9)}});
  EXPECT_EQ(
      err.release(),
      "Journal position not found, reading on from the next entry there is; changes logged before it may "
      "be missed: " +
          cursor(5) + "\n");
}

TEST(JournalEntryIntake, StartedAtNowTheFirstEntryIsRead) {
  journalEntryIntake intake("");
  run(intake, {{entry(1, "u|ip|pc|erin"), journalMark{"erin"}, cursor(1)}});
}

// Damage is reported, but a readable target still gives its mark. An empty or malformed cursor
// never replaces the last good one, so it stays at cursor(1) throughout. The malformed text is not
// echoed either, which keeps its newline from splitting the report.
TEST(JournalEntryIntake, ADamagedEntryIsReportedAndStillCounts) {
  CapturedFd err(2);
  journalEntryIntake intake("");
  run(intake,
      {
          {entry(1, "u|ip|pc|frank", true), journalMark{"frank"}, cursor(1)},
          {journalEntry{"", "", true}, std::nullopt, cursor(1)},
          {journalEntry{"bad\ncursor", "", true}, std::nullopt, cursor(1)},
          {journalEntry{"s=1", "u|ip|pc|gina", false}, journalMark{"gina"}, cursor(1)},
      });
  EXPECT_EQ(err.release(),
            "Journal entry malformed: " + cursor(1) +
                "\nJournal entry malformed: (no cursor)\nJournal entry malformed: (no cursor)\n");
}

}  // namespace
