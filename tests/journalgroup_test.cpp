#include "journalgroup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "childprocess.h"
#include "testsupport.h"

namespace {

// Group ids no test host hands out.
constexpr gid_t JOURNAL = 424242;
constexpr gid_t OTHER = 434343;

// The "Groups:" line of a child started from the calling thread, as a scan
// would see it in its /proc/self/status.
std::string groupsOfAChild() {
  auto child = childProcess::start("grep '^Groups:' /proc/self/status", true);
  if (!child) return "no child";
  std::string line = readToEnd(child->outputFd());
  child->waitForExit();
  return line;
}

// Runs `body` in a forked copy of the test (credentials changed there stay
// there) and returns its exit status; the body returns the number of failed
// expectations.
template <typename F>
int inChild(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(JournalGroup, TheThreadThatLeavesStartsChildrenWithoutItWhileAnotherThreadKeepsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  const int failed = inChild([] {
    int failures = 0;
    const gid_t groups[] = {JOURNAL, OTHER};
    if (setgroups(2, groups) != 0) return 90;
    std::string follower;
    std::string scan;
    bool followerHoldsCapability = false;
    // The follower's thread: keeps the group until it has started its child.
    std::thread other([&] {
      follower = groupsOfAChild();
      followerHoldsCapability = holdsCapability(CAP_SETGID);
    });
    other.join();
    std::thread scans([&] {
      if (leaveGroupInThisThread(JOURNAL)) ++failures;
      scan = groupsOfAChild();
      // For good: neither the group nor the capability comes back. (The raw
      // call: glibc's would ask every thread and abort at their different
      // answers.)
      if (syscall(SYS_setgroups, 2, groups) == 0) ++failures;
      if (holdsCapability(CAP_SETGID)) ++failures;
    });
    scans.join();
    if (follower.find(std::to_string(JOURNAL)) == std::string::npos) ++failures;
    if (!followerHoldsCapability) ++failures;
    if (scan.find(std::to_string(JOURNAL)) != std::string::npos) ++failures;
    if (scan.find(std::to_string(OTHER)) == std::string::npos) ++failures;
    // This thread never left it.
    if (groupsOfAChild().find(std::to_string(JOURNAL)) == std::string::npos) ++failures;
    return failures;
  });
  EXPECT_EQ(failed, 0);
}

TEST(JournalGroup, WithoutTheGroupOnlyTheCapabilityGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  const int failed = inChild([] {
    int failures = 0;
    const gid_t groups[] = {OTHER};
    if (setgroups(1, groups) != 0) return 90;
    if (leaveGroupInThisThread(JOURNAL)) ++failures;
    if (groupsOfAChild().find(std::to_string(OTHER)) == std::string::npos) ++failures;
    if (holdsCapability(CAP_SETGID)) ++failures;
    return failures;
  });
  EXPECT_EQ(failed, 0);
}

TEST(JournalGroup, NothingToShedWithoutTheCapability) {
  // Run by hand, or under the Docker unit: no capability, nothing changes.
  const int failed = inChild([] {
    leaveGroupInThisThread(OTHER);
    return prepareJournalGroupShedding() || shedJournalGroup() ? 1 : 0;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
