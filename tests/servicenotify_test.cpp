#include "servicenotify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// The status line's wording and times; that it reaches systemd is the
// integration test's (test_servicenotify.py).
TEST(ServiceNotifier, TheStatusLineSaysTheCountsAndTheLastResultsWithTheirClockTimes) {
  // A socket that is not there: sd_notify fails quietly, the notifier keeps
  // its state as under systemd.
  ASSERT_EQ(setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1), 0);
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  journalFollower follower;
  serviceNotifier notifier(follower, "smbd nmbd");
  using wall = serviceNotifier::wallClock;
  // 2027-01-03 10:42:03 UTC.
  const auto at = wall::from_time_t(1798972923);
  EXPECT_EQ(notifier.statusLine({0, 0, 0}, at), "following smbd nmbd; 0 scanning, 0 queued, 0 retrying");
  notifier.recordScan("alice", "", at);
  notifier.recordScan("bob", "maintenance mode", at + std::chrono::seconds(2));
  const std::string expected = "following smbd nmbd; 2 scanning, 5 queued, 1 retrying; last ok alice at 10:42:03; "
                               "last failure bob (maintenance mode) at 10:42:05";
  EXPECT_EQ(notifier.statusLine({2, 5, 1}, at + std::chrono::seconds(2)), expected);
  // The same line minutes later: nothing in it goes stale.
  EXPECT_EQ(notifier.statusLine({2, 5, 1}, at + std::chrono::minutes(40)), expected);
  // Read on another day, the date comes first.
  notifier.recordScan("carol", "", at + std::chrono::hours(1));
  EXPECT_EQ(notifier.statusLine({0, 0, 0}, at + std::chrono::hours(24)),
            "following smbd nmbd; 0 scanning, 0 queued, 0 retrying; last ok carol at 2027-01-03 11:42:03; "
            "last failure bob (maintenance mode) at 2027-01-03 10:42:05");
  unsetenv("TZ");
  tzset();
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
