#include "servicenotify.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The status line's wording and ages; that it reaches systemd is the
// integration test's (test_servicenotify.py).
TEST(ServiceNotifier, TheStatusLineSaysTheCountsAndTheLastResultsWithTheirAge) {
  // A socket that is not there: sd_notify fails quietly, the notifier keeps
  // its state as under systemd.
  ASSERT_EQ(setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1), 0);
  journalFollower follower;
  serviceNotifier notifier(follower, "smbd nmbd");
  const auto start = dispatcherObserver::clock::now();
  EXPECT_EQ(notifier.statusLine({0, 0, 0}, start), "following smbd nmbd; 0 scanning, 0 queued, 0 retrying");
  notifier.scanEnded("alice", "");
  notifier.scanEnded("bob", "exited with status 1");
  EXPECT_EQ(notifier.statusLine({2, 5, 1}, start + std::chrono::seconds(125)),
            "following smbd nmbd; 2 scanning, 5 queued, 1 retrying; last ok alice 2 min ago; "
            "last failure bob (exited with status 1) 2 min ago");
  notifier.scanEnded("carol", "");
  const std::string later = notifier.statusLine({0, 0, 0}, start + std::chrono::hours(3) + std::chrono::seconds(30));
  EXPECT_EQ(later, "following smbd nmbd; 0 scanning, 0 queued, 0 retrying; last ok carol 3 h ago; "
                   "last failure bob (exited with status 1) 3 h ago");
  unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotifier, WithoutNotifySocketItAsksForNoWakeUp) {
  unsetenv("NOTIFY_SOCKET");
  journalFollower follower;
  serviceNotifier notifier(follower, "smbd");
  EXPECT_EQ(notifier.wakeBy(), std::nullopt);
  ASSERT_EQ(setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1), 0);
  serviceNotifier waiting(follower, "smbd");
  EXPECT_NE(waiting.wakeBy(), std::nullopt) << "it looks for the follower until READY=1";
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
