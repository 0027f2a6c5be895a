/*
 * Checks how journal gaps are gathered into one reconcile, which asks for a whole scan of each
 * target, and when the next one may start. A gap goes in through gapFound, due() tells that
 * start() may be called, and start() prints one line to stderr and returns the marks. The
 * reconcile then runs until scanEnded has come for the targets it waits for, and gaps found
 * meanwhile are held for the next. The capture of stderr has to begin before start(), because the
 * printed line is checked too.
 */
#include "gapreconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfilemanager.h"
#include "scancommand.h"
#include "scanscope.h"
#include "testsupport.h"

namespace {


std::vector<std::string> names(const std::vector<markedTarget>& marks) {
  std::vector<std::string> result;
  for (const auto& mark : marks) result.push_back(mark.name);
  return result;
}

// The count goes in twice: as text in the cause, and as the number that start() adds up, so gaps
// of 10 and 5 give "15 lines lost".
journalGap suppressed(std::uint64_t dropped) {
  journalGap gap;
  gap.causes.push_back("journald suppressed " + std::to_string(dropped) + " messages from smbd.service");
  gap.dropped = dropped;
  return gap;
}

TEST(GapReconcile, OneWholeScanOfEachKnownTarget) {
  gapReconcile reconcile(false);
  EXPECT_FALSE(reconcile.due());
  reconcile.gapFound(suppressed(2412));
  ASSERT_TRUE(reconcile.due());
  captureStderr();
  auto marks = reconcile.start({"alice", "__groupfolders/1", "bob"});
  EXPECT_EQ(capturedStderr(),
            "Journal gap: journald suppressed 2412 messages from smbd.service; 2412 lines lost; reconciling with "
            "whole scans of 3 targets\n");
  EXPECT_EQ(names(marks), (std::vector<std::string>{"alice", "__groupfolders/1", "bob"}));
  for (const auto& mark : marks) {
    EXPECT_TRUE(mark.request.scope == scanScope::wholeTarget());
  }
}

TEST(GapReconcile, GapsInABurstFoldAndOneDuringAReconcileFoldsIntoOneMore) {
  gapReconcile reconcile(false);
  reconcile.gapFound(suppressed(10));
  reconcile.gapFound(suppressed(5));
  captureStderr();
  reconcile.start({"alice", "bob"});
  EXPECT_EQ(capturedStderr(),
            "Journal gap: journald suppressed 10 messages from smbd.service, journald suppressed 5 messages from "
            "smbd.service; 15 lines lost; reconciling with whole scans of 2 targets\n");
  EXPECT_FALSE(reconcile.due());

  // Gaps while it runs wait, folded, until each of its targets is idle.
  reconcile.gapFound(positionNotFoundGap());
  // The position gap adds a cause but nothing to the count, so the total stays at 1, printed as "1
  // line".
  reconcile.gapFound(suppressed(1));
  EXPECT_FALSE(reconcile.due());
  EXPECT_TRUE(reconcile.waiting());
  reconcile.scanEnded("alice", scanOutcome::succeeded);
  // Ends are matched by name, not counted: with a plain count, alice and carol would make two and
  // end the reconcile while bob's scan still runs.
  reconcile.scanEnded("carol", scanOutcome::succeeded);  // not one of it
  EXPECT_FALSE(reconcile.due());
  EXPECT_TRUE(reconcile.running());
  reconcile.scanEnded("bob", scanOutcome::succeeded);
  EXPECT_FALSE(reconcile.running());
  ASSERT_TRUE(reconcile.due());
  captureStderr();
  auto marks = reconcile.start({"alice", "bob", "carol"});
  EXPECT_EQ(capturedStderr(),
            "Journal gap: the saved journal position was not found, journald suppressed 1 messages from "
            "smbd.service; 1 line lost; reconciling with whole scans of 3 targets\n");
  EXPECT_EQ(marks.size(), 3u);
  EXPECT_FALSE(reconcile.due());
}

TEST(GapReconcile, AFailingTargetHoldsNoLaterGapBack) {
  gapReconcile reconcile(false);
  reconcile.gapFound(suppressed(1));
  captureStderr();
  reconcile.start({"alice", "bob"});
  reconcile.scanEnded("alice", scanOutcome::failed);
  reconcile.gapFound(suppressed(2));
  EXPECT_FALSE(reconcile.due()) << "bob's scan is still running";
  reconcile.scanEnded("bob", scanOutcome::succeeded);
  ASSERT_TRUE(reconcile.due()) << "alice's failure ended her part";
  // Alice is still marked after her failure, so both targets come back, but this reconcile does
  // not wait for her.
  EXPECT_EQ(reconcile.start({"alice", "bob"}).size(), 2u) << "alice's retry covers her whole scan";
  // alice retries with her own back-off; the next gap waits for bob alone.
  reconcile.gapFound(suppressed(3));
  reconcile.scanEnded("bob", scanOutcome::succeeded);
  EXPECT_TRUE(reconcile.due());
  reconcile.start({"alice", "bob"});
  // Her success ends the exception made for her; the reconcile started after this one waits for
  // her again.
  reconcile.scanEnded("alice", scanOutcome::succeeded);
  reconcile.gapFound(suppressed(4));
  // A scan cut short ends bob's part as success and failure do, so the gap held since the line
  // above becomes due.
  reconcile.scanEnded("bob", scanOutcome::cutShort);
  EXPECT_TRUE(reconcile.due());
  reconcile.start({"alice", "bob"});
  EXPECT_TRUE(reconcile.running()) << "alice succeeded: she is waited for again";
  // Takes the captured text and drops it, as this test checks no messages.
  capturedStderr();
}

TEST(GapReconcile, NoTargetsEndsAtOnceAndTheNextGapStartsAnother) {
  gapReconcile reconcile(false);
  reconcile.gapFound(unusableStateFileGap());
  captureStderr();
  // With no targets no scanEnded will ever come, so the reconcile has to be over when start()
  // returns, or later gaps would wait forever.
  EXPECT_TRUE(reconcile.start({}).empty());
  EXPECT_EQ(capturedStderr(),
            "Journal gap: the state file could not be used at start; reconciling with whole scans of 0 targets\n");
  EXPECT_FALSE(reconcile.running());
  reconcile.gapFound(suppressed(3));
  EXPECT_TRUE(reconcile.due());
}

TEST(GapReconcile, EverythingAddsOccsScansOfAllThroughTheSameOccCommand) {
  gapReconcile reconcile(true);
  reconcile.gapFound(suppressed(4));
  captureStderr();
  auto marks = reconcile.start({"alice"});
  // The number counts just the targets passed in; the two added by the true flag are named in
  // words.
  EXPECT_EQ(capturedStderr(),
            "Journal gap: journald suppressed 4 messages from smbd.service; 4 lines lost; reconciling with whole "
            "scans of 1 target and occ's scans of every user and every group folder\n");
  EXPECT_EQ(names(marks), (std::vector<std::string>{"alice", std::string(EVERY_USER_TARGET),
                                                    std::string(EVERY_GROUPFOLDER_TARGET)}));
  reconcile.scanEnded("alice", scanOutcome::succeeded);
  reconcile.scanEnded(std::string(EVERY_USER_TARGET), scanOutcome::succeeded);
  // Alice and every user have ended, but the group folders' scan is waited for as well.
  EXPECT_TRUE(reconcile.running());
  reconcile.scanEnded(std::string(EVERY_GROUPFOLDER_TARGET), scanOutcome::succeeded);
  EXPECT_FALSE(reconcile.running());

  // %1% in the command stands for the container name, here web.
  const configfilemanager config(
      "NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_OCC_COMMAND=podman exec -u www-data %1% php occ\n");
  EXPECT_EQ(scanCommand(std::string(EVERY_USER_TARGET), scanScope::wholeTarget(), config),
            "podman exec -u www-data web php occ files:scan --all");
  EXPECT_EQ(scanCommand(std::string(EVERY_GROUPFOLDER_TARGET), scanScope::wholeTarget(), config),
            "podman exec -u www-data web php occ groupfolders:scan --all");
  // Names that only look alike are users, quoted as ever.
  EXPECT_EQ(scanCommand("every user", scanScope::wholeTarget(), config),
            "podman exec -u www-data web php occ files:scan --path='every user'");
}

}  // namespace
