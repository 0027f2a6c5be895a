#include "containersignal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "childprocess.h"
#include "scancommand.h"
#include "scanscope.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;

// A "docker" that runs the command of `docker exec [OPTIONS] CONTAINER
// COMMAND...` here, as the container would: its processes are then this
// host's, and the script's /proc search sees them as it sees a container's.
constexpr const char* LOCAL_DOCKER =
    "#!/bin/sh\n"
    "shift\n"
    "while [ \"${1#-}\" != \"$1\" ]; do case $1 in --user|-u) shift 2 ;; *) shift ;; esac; done\n"
    "shift\n"
    "exec \"$@\"\n";

// An occ that runs until a SIGTERM, says so as occ does, and exits 0.
constexpr const char* SLOW_OCC =
    "#!/bin/sh\n"
    "trap 'echo Interrupted by user; exit 0' TERM\n"
    "echo started\n"
    "while :; do sleep 0.05; done\n";

void writeExecutable(const std::string& path, const char* text) {
  writeFile(path, text);
  chmod(path.c_str(), 0755);
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class ContainerSignal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string docker = dir.file("docker");
  std::string occ = dir.file("occ");
  configfilemanager config{"NEXTCLOUD_OCC_COMMAND=" + docker + " exec --user www-data %1% " + occ +
                           "\nNEXTCLOUD_CONTAINER_NAME=nextcloud\n"};

  void SetUp() override {
    writeExecutable(docker, LOCAL_DOCKER);
    writeExecutable(occ, SLOW_OCC);
  }

  // A running scan of `target`, once its occ has started.
  childProcess startScan(const std::string& target) {
    auto scan = childProcess::start(wholeTargetScanCommand(target, config), true);
    EXPECT_TRUE(scan);
    EXPECT_EQ(readLine(scan->outputFd()), "started");
    return std::move(*scan);
  }
};

TEST_F(ContainerSignal, SigtermReachesTheScansOccAndNoOtherWhileTheClientWaitsForIt) {
  childProcess alice = startScan("alice");
  childProcess bob = startScan("bob");
  const std::string command = wholeTargetScanCommand("alice", config);
  auto stop = containerSignalCommand(config, command, SIGTERM);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->starts_with(docker + " exec --user www-data nextcloud sh -c '")) << *stop;
  EXPECT_TRUE(stop->ends_with(" quillmere-signal TERM " + occ + " files:scan --path='alice'")) << *stop;

  EXPECT_TRUE(signalInContainer(*stop, 10s));
  // occ itself got it: it says so, and the client (here its shell) ends with it.
  EXPECT_EQ(readToEnd(alice.outputFd()), "Interrupted by user\n");
  const int status = alice.waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);
  EXPECT_FALSE(bob.hasEnded());

  // Nothing of alice's is left to signal.
  EXPECT_FALSE(signalInContainer(*stop, 10s));
  bob.signalGroup(SIGKILL);
  bob.waitForExit();
}

TEST_F(ContainerSignal, AScopedScanIsFoundByItsQuotedPath) {
  const scanScope scope = scanScope::folderOf("alice", "/Docs/it's here", true);
  auto scan = childProcess::start(scanCommand("alice", scope, config), true);
  ASSERT_TRUE(scan);
  ASSERT_EQ(readLine(scan->outputFd()), "started");
  auto stop = containerSignalCommand(config, scanCommand("alice", scope, config), SIGTERM);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(signalInContainer(*stop, 10s));
  EXPECT_EQ(readToEnd(scan->outputFd()), "Interrupted by user\n");
  scan->waitForExit();
}

TEST_F(ContainerSignal, AScanOfSeveralPartsIsStoppedWhicheverPartRunsAndGoesNoFurther) {
  // A rename: its new name, then its old folder shallow, one occ each.
  const scanScope scope = scanScope::fromJournalLine(
      "x smbd_audit[1]: u|i|m|alice|renameat|ok|/d/alice/files/A/it's|/d/alice/files/B/a && b", "alice", "/d");
  ASSERT_EQ(scope.scans().size(), 2u);
  const std::string command = scanCommand("alice", scope, config);
  auto scan = childProcess::start(command, true);
  ASSERT_TRUE(scan);
  ASSERT_EQ(readLine(scan->outputFd()), "started");
  auto stop = containerSignalCommand(config, command, SIGTERM);
  ASSERT_TRUE(stop);
  // As the service stops such a scan: its shell first, then occ in its container.
  ::kill(scan->pid(), SIGTERM);
  EXPECT_TRUE(signalInContainer(*stop, 10s));
  EXPECT_EQ(readToEnd(scan->outputFd()), "Interrupted by user\n") << "no second occ started";
  scan->waitForExit();
  // Nothing is left to signal, and the stop's own command starts no scan.
  EXPECT_FALSE(signalInContainer(*stop, 10s));
}

TEST(ContainerSignalCommand, OnlyForAnExecWithTheContainerAsAWordOfItsOwn) {
  struct example {
    const char* occCommand;
    bool signalled;
  };
  const example examples[] = {
      {nullptr, true},  // the default
      {"docker exec --user www-data %1% php occ", true},
      {"/usr/bin/podman exec -u www-data %1% php occ", true},
      {"docker exec nextcloud php occ", false},
      {"docker exec --name=%1% php occ", false},
      {"kubectl exec %1% -- php occ", false},
      {"runuser -u www-data -- php /var/www/nextcloud/occ", false},
      {"docker run --rm %1% php occ", false},
  };
  for (const auto& e : examples) {
    const std::string text = std::string(e.occCommand ? std::string("NEXTCLOUD_OCC_COMMAND=") + e.occCommand + "\n" : "") +
                             "NEXTCLOUD_CONTAINER_NAME=nextcloud\n";
    const configfilemanager config(text);
    const std::string command = wholeTargetScanCommand("alice", config);
    EXPECT_EQ(containerSignalCommand(config, command, SIGTERM).has_value(), e.signalled)
        << (e.occCommand ? e.occCommand : "default");
  }
}

}  // namespace
