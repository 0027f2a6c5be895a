// The one quillmere:apply process quillmere keeps: requests and answers
// matched by id, a process that dies with a request in flight leaves it
// without an answer (to be retried), one that says the app is missing is
// recognised, and the process is replaced after its bounded number of
// requests or its memory mark. Stand-ins for the app are small /bin/sh
// scripts: what is tested here is quillmere's side of the pipe.

#include "companionworker.h"

#include <thread>

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "testsupport.h"

namespace {

// The service ignores SIGPIPE before any worker runs (takeOverStopSignals);
// without that, a write to a worker that has just ended would kill this
// test binary instead of failing with EPIPE.
const bool sigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Answers each request line with its id; the memory it reports grows by
// `step` bytes per request. Lines that are not requests are echoed as notices.
std::string answeringWorker(const std::string& log, int step = 0) {
  return "m=0; while IFS= read -r line; do echo \"$$ $line\" >> '" + log +
         "'; id=${line#*\\\"id\\\":}; id=${id%%,*}; m=$((m + " + std::to_string(step) +
         ")); echo 'PHP Notice: something'; printf '{\"id\":%s,\"outcome\":\"succeeded\",\"memoryBytes\":%s}\\n' "
         "\"$id\" \"$m\"; done";
}

// Pumps until an answer or the process's end, waiting in poll() for the
// worker's descriptors; fails the test after a minute without either.
companionWorker::progress pumpUntilSomething(companionWorker& worker) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    auto progress = worker.pump();
    if (progress.answer || progress.ended || progress.unanswered) return progress;
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "no answer and no end within a minute";
      return progress;
    }
    pollfd fds[] = {{worker.outputFd(), POLLIN, 0},
                    {worker.wantsToWrite() ? worker.inputFd() : -1, POLLOUT, 0},
                    {worker.pidfd(), POLLIN, 0}};
    poll(fds, 3, 100);
  }
}

std::string request(std::uint64_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"user\":\"alice\",\"renames\":[],\"scope\":{\"whole\":true}}\n";
}

// Each distinct process id in the stand-in's log, in order.
std::vector<std::string> processesOf(const std::string& log) {
  std::vector<std::string> pids;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    const auto pid = line.substr(0, line.find(' '));
    if (pids.empty() || pids.back() != pid) pids.push_back(pid);
  }
  return pids;
}

TEST(CompanionWorker, AnswersMatchTheirRequestsAndOneProcessServesThemAll) {
  TempDir dir;
  companionWorker worker(answeringWorker(dir.file("log")), {});
  for (std::uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(worker.idle());
    ASSERT_TRUE(worker.send(id, request(id)));
    EXPECT_FALSE(worker.idle());
    const auto progress = pumpUntilSomething(worker);
    ASSERT_TRUE(progress.answer.has_value());
    EXPECT_EQ(progress.answer->id, id);
    EXPECT_EQ(progress.answer->outcome, "succeeded");
  }
  EXPECT_EQ(processesOf(dir.file("log")).size(), 1u);
  EXPECT_EQ(worker.stop(5000), std::nullopt);
}

TEST(CompanionWorker, AProcessThatDiesWithARequestInFlightLosesItAndTheNextSendStartsAnother) {
  TempDir dir;
  const std::string log = dir.file("log");
  // The first process answers the first request and dies in the middle of
  // the second; later ones answer everything.
  const std::string script = "if [ -e '" + dir.file("died") + "' ]; then " + answeringWorker(log) +
                             "; else read -r line; echo \"$$\" >> '" + log +
                             "'; printf '{\"id\":1,\"outcome\":\"succeeded\"}\\n'; read -r line; : > '" +
                             dir.file("died") + "'; printf '{\"id\":2,\"outc'; kill -9 $$; fi";
  companionWorker worker(script, {});
  ASSERT_TRUE(worker.send(1, request(1)));
  EXPECT_EQ(pumpUntilSomething(worker).answer->id, 1u);
  ASSERT_TRUE(worker.send(2, request(2)));
  auto progress = pumpUntilSomething(worker);
  ASSERT_TRUE(progress.ended);
  EXPECT_FALSE(progress.answer.has_value()) << "half an answer is none";
  EXPECT_EQ(progress.endedHow, "killed by signal 9");
  EXPECT_FALSE(progress.notInstalled);
  EXPECT_TRUE(worker.idle());
  EXPECT_FALSE(worker.running());

  ASSERT_TRUE(worker.send(3, request(3)));
  progress = pumpUntilSomething(worker);
  ASSERT_TRUE(progress.answer.has_value());
  EXPECT_EQ(progress.answer->id, 3u);
  EXPECT_EQ(processesOf(log).size(), 2u);
}

TEST(CompanionWorker, OccSayingTheNamespaceIsMissingIsRecognised) {
  // What occ prints when the app is not installed or not enabled, and exits 1.
  companionWorker worker(
      "echo; echo '  There are no commands defined in the \"quillmere\" namespace.  '; echo; exit 1", {});
  ASSERT_TRUE(worker.send(1, request(1)));
  const auto progress = pumpUntilSomething(worker);
  ASSERT_TRUE(progress.ended);
  EXPECT_TRUE(progress.notInstalled);
  EXPECT_EQ(progress.endedHow, "exited with status 1");
}

TEST(CompanionWorker, TheProcessIsReplacedAfterItsRequestsOrAtItsMemoryMark) {
  struct limitCase {
    const char* name;
    companionWorker::limits limits;
    int memoryStep;
    std::size_t processesForSixRequests;
  } cases[] = {
      {"no limit reached", {100, 1 << 30}, 10, 1},
      {"two requests each", {2, 1 << 30}, 10, 3},
      {"memory mark at the third answer", {100, 30}, 10, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    companionWorker worker(answeringWorker(dir.file("log"), c.memoryStep), c.limits);
    for (std::uint64_t id = 1; id <= 6; ++id) {
      ASSERT_TRUE(worker.send(id, request(id))) << c.name;
      const auto progress = pumpUntilSomething(worker);
      ASSERT_TRUE(progress.answer.has_value()) << c.name << " request " << id;
      EXPECT_EQ(progress.answer->id, id) << c.name;
    }
    EXPECT_EQ(processesOf(dir.file("log")).size(), c.processesForSixRequests) << c.name;
    worker.stop(5000);
  }
}

TEST(CompanionWorker, AProcessPastItsAgeIsReplacedAtTheNextSend) {
  // Its occ has the app's code loaded: only a new one finds an app that was
  // disabled or removed meanwhile.
  TempDir dir;
  companionWorker::limits limits;
  limits.maxAge = std::chrono::milliseconds(300);
  companionWorker worker(answeringWorker(dir.file("log"), 10), limits);
  for (std::uint64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(worker.send(id, request(id)));
    ASSERT_TRUE(pumpUntilSomething(worker).answer.has_value());
  }
  EXPECT_EQ(processesOf(dir.file("log")).size(), 1u) << "young enough for both";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(worker.send(3, request(3)));
  ASSERT_TRUE(pumpUntilSomething(worker).answer.has_value());
  EXPECT_EQ(processesOf(dir.file("log")).size(), 2u) << "the third request went to a new process";
  worker.stop(5000);
}

TEST(CompanionWorker, AStopEndsTheProcessAndReturnsTheRequestInFlight) {
  TempDir dir;
  // Reads the request and never answers, ignoring SIGTERM: the stop's
  // SIGKILL must end it.
  companionWorker worker("trap '' TERM; read -r line; echo read >> '" + dir.file("log") + "'; sleep 600 2>/dev/null", {});
  ASSERT_TRUE(worker.send(7, request(7)));
  while (readFile(dir.file("log")).empty()) {
    worker.pump();
    poll(nullptr, 0, 20);
  }
  EXPECT_EQ(worker.stop(200), 7u);
  EXPECT_FALSE(worker.running());
}

TEST(CompanionWorker, AWorkerThatReadsNothingNeverBlocksTheSender) {
  // A request far larger than a pipe holds, to a process that never reads.
  // Its stderr is not the test's: a sleep that outlived the test would hold
  // the test runner's pipe open.
  companionWorker worker("sleep 600 2>/dev/null", {});
  ASSERT_TRUE(worker.send(1, std::string(1 << 20, 'x') + "\n"));
  const auto progress = worker.pump();
  EXPECT_FALSE(progress.answer || progress.ended);
  EXPECT_TRUE(worker.wantsToWrite());
  EXPECT_EQ(worker.stop(200), 1u);
}

TEST(CompanionWorker, AnAnswerGluedToAWarningIsFoundOnItsLine) {
  // PHP's warning printed without a newline, then the answer on the same line.
  companionWorker worker("while IFS= read -r line; do id=${line#*\\\"id\\\":}; id=${id%%,*}; "
                         "printf 'PHP Warning:  Undefined array key {\"id\":x in Apply.php on line 3'; "
                         "printf '{\"id\":%s,\"outcome\":\"succeeded\"}\\n' \"$id\"; done",
                         {});
  for (std::uint64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(worker.send(id, request(id)));
    const auto progress = pumpUntilSomething(worker);
    ASSERT_TRUE(progress.answer.has_value()) << id;
    EXPECT_EQ(progress.answer->id, id);
  }
  worker.stop(5000);
}

TEST(CompanionWorker, ARequestTheAppCouldNotReadIsUnansweredAndTheProcessServesTheNext) {
  // What the app answers a line that is no JSON, and a request it finds invalid.
  companionWorker worker("read -r line; echo '{\"id\":null,\"outcome\":\"unscannable\",\"reason\":\"Invalid "
                         "request: not a JSON object\"}'; read -r line; echo '{\"id\":2,\"outcome\":\"unscannable\","
                         "\"reason\":\"Invalid request: it names no target, or two\"}'; read -r line; "
                         "echo '{\"id\":3,\"outcome\":\"succeeded\"}'; read -r line",
                         {});
  for (std::uint64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(worker.send(id, request(id)));
    const auto progress = pumpUntilSomething(worker);
    EXPECT_EQ(progress.unanswered, id);
    EXPECT_FALSE(progress.answer.has_value());
    EXPECT_NE(progress.unansweredWhy.find("could not read the request"), std::string::npos) << progress.unansweredWhy;
    EXPECT_TRUE(worker.idle());
  }
  ASSERT_TRUE(worker.send(3, request(3)));
  const auto progress = pumpUntilSomething(worker);
  ASSERT_TRUE(progress.answer.has_value());
  EXPECT_EQ(progress.answer->id, 3u);
  worker.stop(200);
}

TEST(CompanionWorker, AHungProcessIsBusyThenPastItsDeadlineReplacedAndTheNextSendStartsAnother) {
  TempDir dir;
  const std::string log = dir.file("log");
  // The first process stops itself holding its first request (as SIGSTOP
  // does); it leaves a mark when SIGTERM reaches it. Later ones answer.
  const std::string script = "if [ -e '" + dir.file("hung") + "' ]; then " + answeringWorker(log) +
                             "; else trap 'echo term >> " + dir.file("terms") + "; exit 143' TERM; read -r line; : > '" +
                             dir.file("hung") + "'; kill -STOP $$; fi";
  companionWorker::limits limits;
  limits.busyBound = std::chrono::milliseconds(100);
  limits.requestDeadline = std::chrono::milliseconds(600);
  limits.stopGrace = std::chrono::seconds(30);
  companionWorker worker(script, limits);
  ASSERT_TRUE(worker.send(1, request(1)));
  EXPECT_FALSE(worker.busy());
  while (!worker.busy()) {
    EXPECT_FALSE(worker.pump().unanswered);
    const auto next = worker.nextDeadline();
    ASSERT_TRUE(next.has_value()) << "the busy bound is a deadline";
    poll(nullptr, 0, 20);
  }
  const auto progress = pumpUntilSomething(worker);
  EXPECT_EQ(progress.unanswered, 1u);
  EXPECT_NE(progress.unansweredWhy.find("gave no answer within 1 s"), std::string::npos) << progress.unansweredWhy;
  EXPECT_TRUE(worker.idle());
  EXPECT_FALSE(worker.running());
  // SIGTERM, with SIGCONT, reached the stopped process: no SIGKILL needed.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readFile(dir.file("terms")).empty() && std::chrono::steady_clock::now() < giveUp) {
    worker.pump();
    poll(nullptr, 0, 20);
  }
  EXPECT_EQ(readFile(dir.file("terms")), "term\n");

  ASSERT_TRUE(worker.send(2, request(2)));
  const auto next = pumpUntilSomething(worker);
  ASSERT_TRUE(next.answer.has_value());
  EXPECT_EQ(next.answer->id, 2u);
  worker.stop(5000);
}

TEST(CompanionCommand, ContainerEnginesGetStdinAndEverythingEndsInTheAppsCommand) {
  struct commandCase {
    const char* prefix;
    const char* expected;
  } cases[] = {
      {"docker exec --user www-data nc /var/www/html/occ",
       "docker exec -i --user www-data nc /var/www/html/occ quillmere:apply 2>&1"},
      {"docker exec -i --user www-data nc php occ", "docker exec -i --user www-data nc php occ quillmere:apply 2>&1"},
      {"podman exec --interactive --user www-data nc php occ",
       "podman exec --interactive --user www-data nc php occ quillmere:apply 2>&1"},
      {"kubectl exec -n nextcloud deploy/nextcloud -c nextcloud -- runuser -u www-data -- php occ",
       "kubectl exec -i -n nextcloud deploy/nextcloud -c nextcloud -- runuser -u www-data -- php occ quillmere:apply 2>&1"},
      {"sudo -u www-data php /var/www/nextcloud/occ", "sudo -u www-data php /var/www/nextcloud/occ quillmere:apply 2>&1"},
      {"nextcloud.occ", "nextcloud.occ quillmere:apply 2>&1"},
  };
  for (const auto& c : cases) EXPECT_EQ(companionCommand(c.prefix), c.expected) << c.prefix;
}

}  // namespace
