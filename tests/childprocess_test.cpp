#include "childprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport.h"

namespace {

// Reads what the child wrote on its standard output until it closes it.
std::string outputOf(childProcess& child) { return readToEnd(child.outputFd()); }

TEST(ChildProcess, StatusOfAChildReapedBySomeoneElseIsUnknownNeverASuccess) {
  // As when SIGCHLD is ignored and the kernel reaps it: the pid is no longer
  // ours to wait for.
  for (const char* how : {"reap", "waitForExit"}) {
    auto child = childProcess::start("exit 0");
    ASSERT_TRUE(child) << how;
    int status = -2;
    ASSERT_EQ(waitpid(child->pid(), &status, 0), child->pid()) << how;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how;

    EXPECT_TRUE(child->hasEnded()) << how;
    const int seen = std::string(how) == "reap" ? child->reap().value_or(-2) : child->waitForExit();
    EXPECT_EQ(seen, childProcess::UNKNOWN_STATUS) << how;
    EXPECT_EQ(child->waitError(), ECHILD) << how;
    EXPECT_FALSE(WIFEXITED(seen)) << how;
    EXPECT_EQ(describeWaitStatus(seen), "ended, status unknown") << how;
    // Ended: nothing is waited for again, and its group is not signalled.
    EXPECT_EQ(child->reap(), std::nullopt) << how;
    EXPECT_TRUE(child->signalGroup(SIGTERM)) << how;
  }
}

TEST(ChildProcess, AChildThatRunsIsNotTakenForEnded) {
  auto child = childProcess::start("exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->hasEnded());
  EXPECT_EQ(child->reap(), std::nullopt);
  EXPECT_EQ(child->waitError(), 0);
  EXPECT_TRUE(child->signalGroup(SIGKILL));
  const int status = child->waitForExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describeWaitStatus(status);
}

TEST(ChildProcess, ReadsDevNullNotTheServicesStandardInput) {
  // This process's standard input is a pipe that holds a line: a child that
  // inherited it would read the line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  auto child = childProcess::start("readlink /proc/self/fd/0; cat", true);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(child);
  EXPECT_EQ(outputOf(*child), "/dev/null\n");
  const int status = child->waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);
}

TEST(ChildProcess, StandardErrorHasAPipeOfItsOwn) {
  // Each stream reaches its end on its own: the standard error's pipe stays
  // open while a process the shell left behind holds it.
  auto child = childProcess::start(
      "echo to-out; echo to-err >&2; exec >&-; (sleep 0.2; echo late-err >&2) & exit 3", true, false, true);
  ASSERT_TRUE(child);
  ASSERT_GE(child->outputFd(), 0);
  ASSERT_GE(child->errorFd(), 0);
  EXPECT_EQ(outputOf(*child), "to-out\n");
  EXPECT_EQ(readToEnd(child->errorFd()), "to-err\nlate-err\n");
  const int status = child->waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << describeWaitStatus(status);

  // Without the option, there is no pipe for it.
  auto plain = childProcess::start("exit 0", true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->errorFd(), -1);
  EXPECT_EQ(outputOf(*plain), "");
  plain->waitForExit();
}

}  // namespace
