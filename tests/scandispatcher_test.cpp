#include "scandispatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "companionlane.h"
#include "groupfoldermounts.h"
#include "testsupport.h"

// The loop driven in-process: the journal is a FIFO that the test writes and
// `cat` follows, the scans run in a fake runner that ends each as the test
// says, at the loop's next turn.
namespace {

// How a fake scan ends: its output lines and its wait status, or never by
// itself (until a signal).
struct fakeEnd {
  std::vector<std::string> out;
  std::vector<std::string> err;
  // A wait status as waitpid gives it, not an exit code: exit code 1 is 1 << 8, that is 256, and
  // death by signal 15 is plain 15.
  int status = 0;
  bool hangs = false;
};

// Keeps the promises of a scanRunner without starting a process. start() decides at once how the
// scan will end and files it under its target; nextDeadline() then asks the loop to come back
// immediately, and reapEnded() delivers the output and the exit. A hanging scan stays in the map
// until a signal turns it into an ended one.
class fakeRunner final : public scanRunner {
 public:
  // What the next scan of a target does: by target and how many of its
  // scans started before; a success by default.
  std::function<fakeEnd(const std::string& target, int attempt)> behave = [](const std::string&, int) {
    return fakeEnd{};
  };
  // Called as each scan starts, and as each ends (after the loop was told).
  std::function<void(const std::string& target)> onStart = [](const std::string&) {};
  // Runs after scanExited has returned, when the loop has already settled this scan. Ending the
  // journal from here therefore cannot overtake the result.
  std::function<void(const std::string& target)> onExit = [](const std::string&) {};
  // The spawn's errno for each command that contains the key.
  std::map<std::string, int> failSpawn;

  // The commands that did start, in order; one refused through failSpawn is not in it.
  std::vector<std::string> commands;
  std::vector<std::string> signals;  // "TARGET SIGNAL"

  int start(const std::string& target, const std::string& command, const configfilemanager&, bool) override {
    // A key matches anywhere in the command, so it can single out one form of a target's scan. The
    // errno is returned before anything is recorded, which means that a failed spawn does not
    // count as an attempt either.
    for (const auto& [key, error] : failSpawn)
      if (command.find(key) != std::string::npos) return error;
    commands.push_back(command);
    EXPECT_EQ(running.count(target), 0u) << "two scans of " << target << " at once";
    // The count goes up after it is read, so the first scan of a target is attempt 0, and it is
    // never reset during a run.
    running[target] = behave(target, attempts[target]++);
    // The scan is already in the map here, so a stop requested from the callback finds something
    // to signal.
    onStart(target);
    return 0;
  }
  void stopForTimeout(const std::string& target, bool kill) override { signal(target, kill ? SIGKILL : SIGTERM); }
  void signalAll(int number) override {
    // signal() changes entries but neither adds nor removes any, so it may be called while the map
    // is being walked.
    for (auto& [target, end] : running) signal(target, number);
  }
  std::vector<std::string> runningTargets() const override {
    std::vector<std::string> targets;
    for (const auto& [target, end] : running) targets.push_back(target);
    return targets;
  }
  bool empty() const override { return running.empty(); }
  // Adds no descriptor, as there is no process to poll; the result tells whether a hanging scan is
  // left.
  bool addPollFds(std::vector<pollfd>&, bool) override {
    for (const auto& [target, end] : running)
      if (end.hangs) return true;
    return false;
  }
  // An ended scan gives the earliest possible time, which has passed already, so the loop need not
  // sleep before it reaps. A hanging one gives no deadline, because what ends it is a signal and
  // not the runner.
  std::optional<clock::time_point> nextDeadline() const override {
    for (const auto& [target, end] : running)
      if (!end.hangs) return clock::time_point::min();
    return std::nullopt;
  }
  void afterPoll(const std::vector<pollfd>&, scanRunnerEvents&) override {}
  void reapEnded(scanRunnerEvents& events, bool) override {
    // The names are collected first because erasing from the map inside a range-for over it would
    // invalidate the iterator.
    std::vector<std::string> ended;
    for (const auto& [target, end] : running)
      if (!end.hangs) ended.push_back(target);
    for (const auto& target : ended) {
      // Taken out of the map before the loop hears of the end. From then on the target counts as
      // not running, and a new scan of it passes the check in start().
      fakeEnd end = std::move(running[target]);
      running.erase(target);
      // The output comes before the exit, since the loop judges the exit by the lines it has seen:
      // "Unknown user" with status 0 is still a failure.
      for (const auto& line : end.out) events.scanPrinted(target, line, false);
      for (const auto& line : end.err) events.scanPrinted(target, line, true);
      events.scanExited(target, end.status, 0);
      onExit(target);
    }
  }
  void killAll() override { running.clear(); }

 private:
  // A signal ends a hanging scan as occ's shell does: killed by it.
  void signal(const std::string& target, int number) {
    // Recorded even when the target is not running, so a test that compares the whole list also
    // notices a signal sent needlessly.
    signals.push_back(target + " " + std::to_string(number));
    auto it = running.find(target);
    if (it == running.end()) return;
    // With the flag cleared, nextDeadline() and reapEnded() treat the scan as ended at the loop's
    // next turn. The bare signal number is the wait status of a process killed by it.
    it->second.hangs = false;
    it->second.status = number;
  }
  std::map<std::string, fakeEnd> running;
  std::map<std::string, int> attempts;
};

// What the fake companion worker does with one request.
struct fakeReply {
  enum class kind {
    answer,        // answers with `outcome`, `reason` and the rename counts
    lose,          // never answers and says so, as past its deadline
    dies,          // its process ends before the answer
    notInstalled,  // its process ends, occ having said that the app is missing
    hang,          // busy until a signal ends its process
    cannotStart,   // its process cannot be started
  };
  // A default reply is a successful answer with no renames, which is what requests beyond a test's
  // script get. For a worker that dies, reason holds how its process ended and not an answer's
  // reason.
  kind what = kind::answer;
  std::string outcome = "succeeded";
  std::string reason = {};
  std::size_t applied = 0;
  std::size_t fellBack = 0;
};

// What the fake workers of one run share with the test: how each request is
// answered, and what the lane sent and signalled.
struct fakeWorkerScript {
  // By the request's line and how many requests came before it.
  std::function<fakeReply(const std::string& line, int request)> reply = [](const std::string&, int) {
    return fakeReply{};
  };
  // Called as each request is sent.
  std::function<void(const std::string& line)> onSend = [](const std::string&) {};
  // Its size before a request is added is the number that reply() receives. As the script outlives
  // each worker, the numbering goes on when one worker replaces another.
  std::vector<std::string> requests;  // each line without its newline
  std::vector<int> signals;
  int workersStarted = 0;
  int workersStopped = 0;
  // What occ's app list says when the app is found missing.
  companionAppState appState = companionAppState::notInstalled;
};

// A worker without a process: it answers at the loop's next turn, as the
// script says.
class fakeWorker final : public companionChannel {
 public:
  // Holds a reference, so the script has to outlive the worker. Counting here shows how often the
  // lane asked for a new worker.
  explicit fakeWorker(fakeWorkerScript& script) : script(script) { ++script.workersStarted; }

  bool send(std::uint64_t id, std::string line) override {
    EXPECT_FALSE(inFlight) << "two requests in flight";
    // Takes off the newline that ends a request, so that tests see the bare line; the line must
    // not be empty.
    line.pop_back();
    pending = script.reply(line, static_cast<int>(script.requests.size()));
    script.requests.push_back(line);
    // The request is recorded but never in flight, so the worker stays idle. The errno set here is
    // what the lane's message explains, and the case workerCannotStart expects the text for
    // ENOENT.
    if (pending.what == fakeReply::kind::cannotStart) {
      errno = ENOENT;
      return false;
    }
    inFlight = id;
    pumpedSinceSend = false;
    // Called with the request already in flight, so what a test adds to the journal from here
    // arrives while the worker is occupied.
    script.onSend(line);
    return true;
  }
  bool idle() const override { return !inFlight; }
  bool busy() const override { return inFlight && pending.what == fakeReply::kind::hang; }
  std::optional<clock::time_point> nextDeadline() const override {
    // A reply that is ready asks to be pumped at once. A hanging one asks for that a single time,
    // until pump() has set pumpedSinceSend; without this condition the deadline would lie in the
    // past for good and the loop would spin instead of waiting.
    if (inFlight && (pending.what != fakeReply::kind::hang || !pumpedSinceSend)) return clock::time_point::min();
    return std::nullopt;
  }
  // There is no process behind this channel and so nothing to poll; poll() ignores negative
  // descriptors.
  int outputFd() const override { return -1; }
  int inputFd() const override { return -1; }
  int pidfd() const override { return -1; }
  bool wantsToWrite() const override { return false; }
  bool running() const override { return false; }
  progress pump() override {
    progress result;
    if (!inFlight) return result;
    pumpedSinceSend = true;
    // Each kind of end fills its own part of the progress: an answer, an unanswered id, or an
    // ended process with the way it ended. A hanging request returns early with nothing and stays
    // in flight.
    switch (pending.what) {
      case fakeReply::kind::hang:
      case fakeReply::kind::cannotStart:
        return result;
      case fakeReply::kind::answer:
        result.answer = companionAnswer{*inFlight, false, pending.outcome, pending.reason, pending.applied,
                                        pending.fellBack, 0};
        break;
      case fakeReply::kind::lose:
        // Copies the id of the request, which has to happen before inFlight is reset below.
        result.unanswered = inFlight;
        result.unansweredWhy = "gave no answer within 1800 s, replaced";
        break;
      case fakeReply::kind::dies:
        result.ended = true;
        result.endedHow = pending.reason;
        break;
      case fakeReply::kind::notInstalled:
        result.ended = true;
        result.endedHow = "exited with status 1";
        result.notInstalled = true;
        break;
    }
    // Reached by the replies that are over, and makes the worker idle again, so that the next
    // send() passes its check.
    inFlight.reset();
    return result;
  }
  // A signal ends a hanging request's process, as it ends occ.
  void signal(int number) override {
    script.signals.push_back(number);
    // Nothing is reported here. The reply becomes a death, and since it no longer hangs,
    // nextDeadline() calls for a pump right away, which then says "killed by signal 15". A signal
    // while no reply hangs is recorded and changes nothing.
    if (pending.what == fakeReply::kind::hang) pending = {fakeReply::kind::dies, "", "killed by signal " + std::to_string(number)};
  }
  // Hands back the request still in flight without clearing it, as stop() does too, so the lane
  // learns which target is left unfinished.
  std::optional<std::uint64_t> beginStop() override { return inFlight; }
  void reapEnded() override {}
  bool hasProcesses() const override { return false; }
  std::optional<std::uint64_t> stop(int) override {
    ++script.workersStopped;
    return inFlight;
  }

 private:
  fakeWorkerScript& script;
  std::optional<std::uint64_t> inFlight;
  fakeReply pending;
  bool pumpedSinceSend = false;
};

class recordingObserver final : public dispatcherObserver {
 public:
  void loopTurned(const std::function<dispatcherCounts()>&) override {}
  void scanEnded(const std::string& target, std::string_view failure) override {
    // A success is recorded as the bare target, a failure as "alice: exited with status 1".
    ended.push_back(target + (failure.empty() ? "" : ": " + std::string(failure)));
    // Comes after the entry is added, so a callback that looks at the size of ended counts the
    // current end as well.
    onEnded();
  }
  // Called after each end is recorded.
  std::function<void()> onEnded = [] {};
  std::optional<clock::time_point> wakeBy() const override { return std::nullopt; }
  std::vector<std::string> ended;
};

std::string auditLine(const std::string& target, const std::string& op, const std::string& path) {
  return "Dec 22 02:10:24 host smbd_audit[3799]: u|127.0.0.1|pc|" + target + "|" + op + "|ok|" + path + "\n";
}

// One run of the loop, with what it printed.
class loopRun {
 public:
  // The occ command has no container placeholder, so none has to be configured and the expected
  // commands simply begin with "occ".
  loopRun() : config("NEXTCLOUD_OCC_COMMAND=occ\n") {
    const std::string fifo = dir.file("journal");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: neither this open nor cat's waits for the other end.
    journal = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(journal, 0);
    EXPECT_EQ(pipe2(stopPipe, O_CLOEXEC), 0);
    // cat ends when the last writer of the FIFO has closed it. The test's own descriptor is opened
    // with O_CLOEXEC so that cat does not inherit it; otherwise cat would itself keep the FIFO
    // open for writing and endJournal() would never end it.
    watching.followerCommand = "cat " + fifo;
    watching.dataDirectory = "/data";
  }
  ~loopRun() {
    if (journal >= 0) close(journal);
    close(stopPipe[0]);
    close(stopPipe[1]);
  }

  // Lines for the follower, in one write.
  void write(const std::string& lines) {
    // Tests call this before run(), when no cat is reading yet. The lines have to fit the FIFO's
    // buffer, or the write would block with nobody to drain it.
    EXPECT_EQ(::write(journal, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // A journal of just `lines`, ended: in place of the FIFO, whose reader
  // would wait for a writer that has gone.
  void journalOf(const std::string& lines) {
    writeFile(dir.file("ended"), lines);
    watching.followerCommand = "cat " + dir.file("ended");
  }
  // The journal's end, once cat follows the FIFO: cat reads the rest and ends.
  void endJournal() {
    // Setting the descriptor to -1 lets the destructor, or a second call from a callback, skip a
    // descriptor number that may belong to something else by then.
    if (journal >= 0) close(journal);
    journal = -1;
  }
  // As SIGTERM does.
  void stop() { EXPECT_EQ(::write(stopPipe[1], "x", 1), 1); }

  dispatchOutcome run(const positionKeeping& keeping = {}) {
    // Without withCompanion() the last link is null and the loop has no companion lane. The
    // settings and the script's callbacks have to be in place before this call, since it returns
    // when the loop is over.
    const dispatcherLinks links{registry, config,   follower, watching, stopPipe[0], nullptr, gapAtStart,
                                &observer,  -1,       "",       &runner,  companionParts ? &*companionParts : nullptr};
    captureStdout();
    captureStderr();
    dispatchOutcome outcome = dispatchScans(links, settings, keeping);
    // Lines may still be waiting in the output queue when the loop returns. They have to be
    // written before the captured text is read, or a check on out or err could miss the last ones.
    flushOutput(std::chrono::seconds(5));
    out = capturedStdout();
    err = capturedStderr();
    return outcome;
  }

  TempDir dir;
  configfilemanager config;
  userManager registry;
  journalFollower follower;
  watchSettings watching;
  scanSettings settings;
  journalGap gapAtStart;
  fakeRunner runner;
  recordingObserver observer;
  // With the companion app on: its workers are fakes that follow `companion`.
  void withCompanion() {
    // Sets the lane and the journal reader together: the lane is to apply renames, and the watcher
    // has to keep them for that.
    settings.companionApp = true;
    watching.keepRenames = true;
    companionParts = companionLaneParts{
        [this](const std::string&, const companionWorker::limits&) -> std::unique_ptr<companionChannel> {
          // Each worker of the run gets the same script, so a replacement carries on where the
          // last one stopped.
          return std::make_unique<fakeWorker>(companion);
        },
        [this](const std::string&) { return companion.appState; }, companionChannel::clock::now};
  }
  fakeWorkerScript companion;
  std::optional<companionLaneParts> companionParts;
  std::string out;
  std::string err;

 private:
  int journal = -1;
  int stopPipe[2] = {-1, -1};
};

// The newline pins the end of the line but not its beginning. "...: alice" therefore does not
// match a line that goes on with a path after the name.
bool has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(ScanDispatcher, EachMarkedTargetIsScannedAndTheJournalsEndDrains) {
  loopRun run;
  run.journalOf(auditLine("alice", "mkdirat", "/data/alice/files/Docs/new") +
                auditLine("__groupfolders/3", "unlinkat", "/data/__groupfolders/3/old.txt"));
  // The file's end counts as the loss of the journal, yet both targets are scanned before the loop
  // returns.
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  ASSERT_EQ(run.runner.commands.size(), 2u) << run.out << run.err;
  EXPECT_NE(run.runner.commands[0].find("files:scan"), std::string::npos) << run.runner.commands[0];
  EXPECT_NE(run.runner.commands[0].find("alice"), std::string::npos) << run.runner.commands[0];
  EXPECT_NE(run.runner.commands[1].find("groupfolder:scan"), std::string::npos) << run.runner.commands[1];
  EXPECT_TRUE(has(run.out, "Run command: " + run.runner.commands[0])) << run.out;
  // Starts at the "s" of "Scan done in 0.00 s: ", which leaves the duration out of the comparison.
  EXPECT_NE(run.out.find("s: alice /alice/files/Docs"), std::string::npos) << run.out;
  // The order in which the two scans end is not part of this test.
  std::sort(run.observer.ended.begin(), run.observer.ended.end());
  EXPECT_EQ(run.observer.ended, (std::vector<std::string>{"__groupfolders/3", "alice"}));
  EXPECT_NE(run.err.find("Journal stream ended: "), std::string::npos) << run.err;
}

TEST(ScanDispatcher, TheLinesOfOneReadGiveOneScan) {
  loopRun run;
  std::string burst;
  // The twenty lines come to less than 2 kB, few enough for one read. Each marks alice again
  // before her scan begins, so the marks merge into one scan and the observer hears of one end.
  for (int i = 0; i < 20; ++i) burst += auditLine("alice", "openat", "/data/alice/files/f" + std::to_string(i));
  run.journalOf(burst);
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  EXPECT_EQ(run.runner.commands.size(), 1u) << run.out;
  EXPECT_EQ(run.observer.ended, std::vector<std::string>{"alice"});
}

// Each way a scan ends, with its result line; the journal stays open until
// the case has seen its last scan end, so that failures are retried.
struct outcomeCase {
  const char* name;
  std::vector<fakeEnd> attempts;  // the last one ends the journal
  std::vector<std::string> lines;  // on standard output and error, in this order
  std::vector<std::string> ended;  // as the observer was told
  // In seconds. It is 1 in the case whose first scan hangs and 0 in the others.
  unsigned timeout = 0;
};

class ScanOutcomes : public testing::TestWithParam<outcomeCase> {};

TEST_P(ScanOutcomes, SettleWithTheirResultLine) {
  const outcomeCase& c = GetParam();
  loopRun run;
  run.settings.timeout = std::chrono::seconds(c.timeout);
  run.runner.behave = [&](const std::string&, int attempt) {
    // at() throws when the loop starts a scan more than the case lists, so a retry without end
    // cannot pass unnoticed.
    return c.attempts.at(static_cast<std::size_t>(attempt));
  };
  int exits = 0;
  run.runner.onExit = [&](const std::string&) {
    // Failed attempts count too. With {FAILURE, SUCCESS} the first exit leaves the journal open
    // for the retry and the second one closes it.
    if (++exits == static_cast<int>(c.attempts.size())) run.endJournal();
  };
  run.write(auditLine("alice", "mkdirat", "/data/alice/files/Docs/gone/x"));
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  // Standard output as a whole comes before standard error here, so positions do not follow the
  // order of printing; each expected line is looked for on its own.
  const std::string all = run.out + run.err;
  for (const auto& line : c.lines) {
    auto found = all.find(line);
    ASSERT_NE(found, std::string::npos) << "missing: " << line << "\n" << run.out << run.err;
  }
  EXPECT_EQ(run.observer.ended, c.ended);
  EXPECT_EQ(run.runner.commands.size(), c.attempts.size());
}

const fakeEnd SUCCESS{};
// One line on standard error and the wait status of exit code 1.
const fakeEnd FAILURE{{}, {"Some problem"}, 1 << 8, false};

// In unscannable and pathNotFoundWidens occ exits with 0, so the failure is recognized by its
// output alone. The first is given up, as a retry would meet the same unknown user. The second
// goes one level up from the missing path: Docs/gone becomes a shallow scan of Docs, with no wait
// before it. In timeoutStops the scan dies of the signal, but its reason stays the timeout that
// caused it.
INSTANTIATE_TEST_SUITE_P(
    , ScanOutcomes,
    testing::Values(
        outcomeCase{"success", {SUCCESS}, {"Scan done in "}, {"alice"}},
        outcomeCase{"failureRetried",
                    {FAILURE, SUCCESS},
                    {"alice: Some problem", "Scan failed (exited with status 1), retry in 1 s: alice", "Scan done in "},
                    {"alice: exited with status 1", "alice"}},
        outcomeCase{"timeoutStops",
                    {fakeEnd{{}, {}, 0, true}, SUCCESS},
                    {"Scan timed out after 1 s, stopping it: alice",
                     "Scan cut short (timed out after 1 s), retry in 1 s: alice", "Scan done in "},
                    {"alice: timed out after 1 s", "alice"},
                    1},
        outcomeCase{"unscannable",
                    {fakeEnd{{"Unknown user 1 alice"}, {}, 0, false}},
                    {"alice: Unknown user 1 alice",
                     "Scan failed (Unknown user), not retried: Nextcloud has no such user, fix the name: alice"},
                    {"alice: Unknown user"}},
        outcomeCase{"pathNotFoundWidens",
                    {fakeEnd{{"Path not found: /alice/files/Docs/gone"}, {}, 0, false}, SUCCESS},
                    {"Scan failed (Path not found: /alice/files/Docs/gone), scanning alice /alice/files/Docs (shallow) "
                     "instead: alice",
                     "Scan done in 0.00 s: alice /alice/files/Docs (shallow)",
                     "Scan done in "},
                    {"alice: Path not found", "alice"}}),
    [](const testing::TestParamInfo<outcomeCase>& info) { return std::string(info.param.name); });

TEST(ScanDispatcher, ASpawnThatFailsIsRetriedAndACommandTooLongIsNot) {
  loopRun run;
  // "/bob/" occurs in the scoped command with --path='/bob/files/a' but not in a scan of bob as a
  // whole. "carol" occurs in both forms, so the fallback from the scoped command to the whole
  // target fails again with E2BIG, and carol is given up.
  run.runner.failSpawn = {{"/bob/", EAGAIN}, {"carol", E2BIG}};
  // Counts scans that really ran. Neither bob nor carol has one in the first round, so the first
  // exit is alice's.
  int exits = 0;
  run.runner.onExit = [&](const std::string&) {
    if (++exits == 1) run.endJournal();
  };
  run.write(auditLine("bob", "mkdirat", "/data/bob/files/a") + auditLine("carol", "mkdirat", "/data/carol/files/a") +
            auditLine("alice", "mkdirat", "/data/alice/files/a"));
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  EXPECT_NE(run.err.find("Fork failed for: bob: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Scan command too long, scanning the whole target instead: carol"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Scan failed: Argument list too long: carol"), std::string::npos) << run.err;
  // At least three and not exactly three, because a retry of bob can add ends of its own. The
  // first two are fixed, as spawn failures are known at once, in the order of the journal's lines.
  ASSERT_GE(run.observer.ended.size(), 3u);
  EXPECT_EQ(run.observer.ended[0], "bob: fork failed: " + std::string(strerror(EAGAIN)));
  EXPECT_EQ(run.observer.ended[1], "carol: Argument list too long");
}

TEST(ScanDispatcher, AStopCutsTheRunningScansShortAndKeepsThemOwed) {
  loopRun run;
  run.runner.behave = [](const std::string& target, int) {
    return target == "alice" ? fakeEnd{{}, {}, 0, true} : fakeEnd{};
  };
  // Asks for the stop while the scan is being started. As alice's scan hangs, nothing but the
  // loop's signal can end it.
  run.runner.onStart = [&](const std::string& target) {
    if (target == "alice") run.stop();
  };
  run.write(auditLine("alice", "mkdirat", "/data/alice/files/Docs/new"));
  EXPECT_EQ(run.run(), dispatchOutcome::stopped) << run.err;
  EXPECT_TRUE(has(run.out, "Scan cut short by the stop, to run again at the next start: alice")) << run.out;
  // Comparing the whole list shows that one SIGTERM was enough and no SIGKILL followed.
  EXPECT_EQ(run.runner.signals, std::vector<std::string>{"alice " + std::to_string(SIGTERM)});
  EXPECT_EQ(run.observer.ended, std::vector<std::string>{"alice: cut short by the stop"});
}

TEST(ScanDispatcher, AGapAtStartScansEveryKnownTargetWhole) {
  loopRun run;
  run.registry.addUser("alice");
  run.registry.addUser("bob");
  // A cause says that journal lines were lost, so nobody can tell which paths changed. Each user
  // in the registry is therefore scanned whole, although the journal itself is empty.
  run.gapAtStart.causes = {"journald suppressed 12 messages from smbd.service"};
  run.journalOf("");
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  ASSERT_EQ(run.runner.commands.size(), 2u) << run.out << run.err;
  EXPECT_EQ(run.runner.commands,
            (std::vector<std::string>{"occ files:scan --path='alice'", "occ files:scan --path='bob'"}));
  EXPECT_EQ(run.observer.ended, (std::vector<std::string>{"alice", "bob"}));
}

// The companion lane's ends, each settled by the loop with its result line;
// the journal ends once the case has seen its last end.
struct companionCase {
  const char* name;
  std::string journal;             // one read
  std::vector<fakeReply> replies;  // by request; success after the last
  std::vector<std::string> lines;  // on standard output or error
  std::vector<std::string> ended;  // as the observer was told, sorted
  std::vector<bool> mayWait;       // of each request sent
  // How many commands the plain runner started, that is, how many scans went around the companion
  // app.
  std::size_t plainScans = 0;
  std::vector<int> signals = {};
  unsigned timeout = 0;
  companionAppState appState = companionAppState::notInstalled;
};

// The case's name in a failure, not its bytes.
void PrintTo(const companionCase& c, std::ostream* os) { *os << c.name; }

class CompanionEnds : public testing::TestWithParam<companionCase> {};

TEST_P(CompanionEnds, SettleThroughTheLoopWithTheirResultLine) {
  const companionCase& c = GetParam();
  loopRun run;
  run.withCompanion();
  run.settings.timeout = std::chrono::seconds(c.timeout);
  run.companion.appState = c.appState;
  // Requests are numbered across workers, so a case can let the first worker fail and its
  // replacement succeed.
  run.companion.reply = [&](const std::string&, int request) {
    return static_cast<std::size_t>(request) < c.replies.size() ? c.replies[static_cast<std::size_t>(request)]
                                                                 : fakeReply{};
  };
  run.observer.onEnded = [&] {
    // Waits for as many ends as the case expects, failed tries included, and then lets the loop
    // run out. Closing the journal earlier would leave retries no time to happen.
    if (run.observer.ended.size() == c.ended.size()) run.endJournal();
  };
  run.write(c.journal);
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  const std::string all = run.out + run.err;
  for (const auto& line : c.lines)
    EXPECT_NE(all.find(line), std::string::npos) << "missing: " << line << "\n" << run.out << run.err;
  std::vector<std::string> ended = run.observer.ended;
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, c.ended);
  // Read from the text of each request. After a request was held back, the next one has to say
  // that it may not wait, or it could be held back again and again.
  std::vector<bool> mayWait;
  for (const auto& request : run.companion.requests)
    mayWait.push_back(request.find("\"mayWait\":true") != std::string::npos);
  EXPECT_EQ(mayWait, c.mayWait) << run.out;
  EXPECT_EQ(run.runner.commands.size(), c.plainScans) << run.out;
  EXPECT_EQ(run.companion.signals, c.signals);
}

using reply = fakeReply::kind;
// A created folder, which gives the scope /alice/files/Docs/new and is enough to mark alice once.
const std::string ALICE_CHANGED = auditLine("alice", "mkdirat", "/data/alice/files/Docs/new");
// occ prints the same complaint whether the app is absent or disabled. The words around this part
// differ and come from the app state that the lane asks for.
const std::string NOT_INSTALLED = "(There are no commands defined in the \"quillmere\" namespace), running plain scans "
                                  "until it is back: ";

// The ways of failing fall into two groups. Where the app gives no answer in time or is not there,
// the change is scanned by a plain scan and the target ends once, as a success. Where the answer
// is "failed" or the process dies or cannot start, the try is recorded as a failure and a second
// request follows. Unlike the plain runner's timeout, timeoutStopsTheWorker reports the signal
// that ended the worker as the reason, since that is how its process ended.
INSTANTIATE_TEST_SUITE_P(
    , CompanionEnds,
    testing::Values(
        companionCase{"answered",
                      auditLine("alice", "renameat", "/data/alice/files/a|/data/alice/files/b"),
                      {fakeReply{reply::answer, "succeeded", "", 1, 0}},
                      {"Send to quillmere:apply: {", "Scan done by quillmere:apply (renames applied 1, left to the scan 0): alice"},
                      {"alice"},
                      {true}},
        companionCase{"answerLostScansPlain",
                      ALICE_CHANGED,
                      {fakeReply{reply::lose}},
                      {"quillmere:apply gave no answer within 1800 s, replaced, scanning without it: alice",
                       "Run command: occ files:scan", "Scan done in "},
                      {"alice"},
                      {true},
                      1},
        companionCase{"notInstalledGivesUpAndScansEveryTargetPlain",
                      ALICE_CHANGED + auditLine("bob", "mkdirat", "/data/bob/files/x"),
                      {fakeReply{reply::notInstalled}},
                      {"The companion app is not installed in Nextcloud " + NOT_INSTALLED +
                           "install it (see the README), or set NEXTCLOUD_COMPANION_APP=no",
                       "Run command: occ files:scan --path='/alice/files/Docs/new'", "Run command: occ files:scan --path='/bob/files/x'"},
                      {"alice", "bob"},
                      {true},
                      2},
        companionCase{"disabledSaysHowToEnableIt",
                      ALICE_CHANGED,
                      {fakeReply{reply::notInstalled}},
                      {"The companion app is disabled in Nextcloud " + NOT_INSTALLED +
                       "enable it with occ app:enable quillmere, or set NEXTCLOUD_COMPANION_APP=no"},
                      {"alice"},
                      {true},
                      1,
                      {},
                      0,
                      companionAppState::disabled},
        companionCase{"failedAnswerRetried",
                      ALICE_CHANGED,
                      {fakeReply{reply::answer, "failed", "Some reason"}},
                      {"Scan failed (Some reason), retry in 1 s: alice", "Scan done by quillmere:apply: alice"},
                      {"alice", "alice: Some reason"},
                      {true, true}},
        companionCase{"heldBackRunsAsItIsTheNextTime",
                      ALICE_CHANGED,
                      {fakeReply{reply::answer, "failed", "A rename may be on its way: Docs/x"}},
                      {"Scan held back (A rename may be on its way: Docs/x), retry in 1 s: alice",
                       "Scan done by quillmere:apply: alice"},
                      {"alice", "alice: A rename may be on its way: Docs/x"},
                      {true, false}},
        companionCase{"unscannable",
                      ALICE_CHANGED,
                      {fakeReply{reply::answer, "unscannable", "Unknown user"}},
                      {"Scan failed (Unknown user), not retried: alice"},
                      {"alice: Unknown user"},
                      {true}},
        companionCase{"workerDiesBeforeItsAnswer",
                      ALICE_CHANGED,
                      {fakeReply{reply::dies, "", "exited with status 255"}},
                      {"quillmere:apply exited with status 255 before its answer, to scan again: alice",
                       "Scan done by quillmere:apply: alice"},
                      {"alice", "alice: quillmere:apply exited with status 255"},
                      {true, true}},
        companionCase{"workerCannotStart",
                      ALICE_CHANGED,
                      {fakeReply{reply::cannotStart}},
                      {"quillmere:apply could not be started: alice: " + std::string(strerror(ENOENT)),
                       "Scan done by quillmere:apply: alice"},
                      {"alice", "alice: quillmere:apply could not be started: " + std::string(strerror(ENOENT))},
                      {true, true}},
        companionCase{"timeoutStopsTheWorker",
                      ALICE_CHANGED,
                      {fakeReply{reply::hang}},
                      {"Scan timed out after 1 s, stopping it: alice",
                       "quillmere:apply killed by signal 15 before its answer, to scan again: alice",
                       "Scan done by quillmere:apply: alice"},
                      {"alice", "alice: quillmere:apply killed by signal 15"},
                      {true, true},
                      0,
                      {SIGTERM},
                      1}),
    [](const testing::TestParamInfo<companionCase>& info) { return std::string(info.param.name); });

TEST(ScanDispatcher, WhileTheWorkerIsBusyOtherTargetsScanPlainAndTheStopCutsItsRequestShort) {
  loopRun run;
  run.withCompanion();
  // Each request hangs, so alice's keeps the worker occupied until the stop.
  run.companion.reply = [](const std::string&, int) { return fakeReply{reply::hang}; };
  // bob comes while alice's request is in flight, carol was queued behind it.
  run.companion.onSend = [&](const std::string&) { run.write(auditLine("bob", "mkdirat", "/data/bob/files/x")); };
  // bob's line is written after carol's was read, so his scan is the one to wait for. By the time
  // it has ended, alice's request is the one piece of work left for the stop to cut short.
  run.runner.onExit = [&](const std::string& target) {
    if (target == "bob") run.stop();
  };
  run.write(ALICE_CHANGED + auditLine("carol", "mkdirat", "/data/carol/files/x"));
  EXPECT_EQ(run.run(), dispatchOutcome::stopped) << run.err;
  // A single request shows that neither carol nor bob was sent to the occupied worker. Both went
  // to the plain runner instead of waiting behind alice.
  ASSERT_EQ(run.companion.requests.size(), 1u) << run.out;
  EXPECT_NE(run.companion.requests[0].find("\"alice\""), std::string::npos) << run.companion.requests[0];
  std::vector<std::string> plain = run.runner.commands;
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(plain, (std::vector<std::string>{"occ files:scan --path='/bob/files/x'", "occ files:scan --path='/carol/files/x'"}));
  EXPECT_TRUE(has(run.out, "Scan cut short by the stop, to run again at the next start: alice")) << run.out;
  std::vector<std::string> ended = run.observer.ended;
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"alice: cut short by the stop", "bob", "carol"}));
}

// A group folder's scoped scan waits for its mount to be resolved (a process
// of the runner's, under its own name), then runs through the member's view;
// other targets go on meanwhile. A resolution that fails scans the folder
// whole; a view that went stale is resolved again and the change scanned.
TEST(ScanDispatcher, AGroupFolderIsScannedThroughAMembersView) {
  // The name under which the runner starts the commands that look up a mount. The fake runner
  // counts their attempts under it, apart from the scans of the folder itself.
  const std::string resolution(MOUNT_RESOLUTION_NAME);
  auto out = [](std::vector<std::string> lines) { return fakeEnd{std::move(lines), {}, 0, false}; };
  // The mount point has an apostrophe so that quoting is tested along the way: within single
  // quotes the shell needs it written as '\'' .
  const std::string listed = R"([{"id":1,"acl":false,"groups":{"projects":{"permissions":31,"type":"group"}},)"
                             R"("mountPoint":"Team's Plans"}])";
  const std::string renamed = R"([{"id":1,"acl":false,"groups":{"projects":{"permissions":31,"type":"group"}},)"
                              R"("mountPoint":"Renamed"}])";
  const std::string lines = auditLine("__groupfolders/1", "pwrite_send", "/data/__groupfolders/1/files/sub/new.txt") +
                            auditLine("alice", "pwrite_send", "/data/alice/files/a.txt");
  // The path in the folder is carried over to the member's view: files/sub/new.txt of folder 1
  // becomes /alice/files/Team's Plans/sub/new.txt, with the mount point taking the place of the
  // folder's own files directory.
  const std::string scoped = "occ files:scan --path='/alice/files/Team'\\''s Plans/sub/new.txt'";
  struct resolutionCase {
    const char* name;
    std::function<fakeEnd(const std::string&, int)> behave;
    std::vector<std::string> commands;
    // A scan through a stale view ends as widened, with its reason.
    bool stale = false;
  };
  // A resolution takes two commands, first the list of group folders and then the members of the
  // group named in it, so attempt 0 has to print the one and attempt 1 the other. If the list
  // fails, as with status 256 for exit code 1, the second command is not run. If the group has no
  // members, there is no view to go through. Both cases end in a groupfolder:scan of the whole
  // folder.
  const resolutionCase cases[] = {
      {"resolved",
       [&](const std::string& target, int attempt) {
         if (target != resolution) return fakeEnd{};
         return attempt == 0 ? out({listed}) : out({R"({"projects":["alice"]})"});
       },
       {"occ files:scan --path='/alice/files/a.txt'", "occ groupfolders:list --output=json",
        "occ group:list --output=json -- 'projects'", scoped}},
      {"the resolution fails",
       [&](const std::string& target, int) {
         return target == resolution ? fakeEnd{{}, {"Nextcloud is in maintenance mode"}, 256, false} : fakeEnd{};
       },
       {"occ files:scan --path='/alice/files/a.txt'", "occ groupfolders:list --output=json",
        "occ groupfolder:scan -- '1'"}},
      {"nobody in the folder's groups",
       [&](const std::string& target, int attempt) {
         if (target != resolution) return fakeEnd{};
         return attempt == 0 ? out({listed}) : out({"[]"});
       },
       {"occ files:scan --path='/alice/files/a.txt'", "occ groupfolders:list --output=json",
        "occ group:list --output=json -- 'projects'", "occ groupfolder:scan -- '1'"}},
      {"the mount point was renamed",
       [&](const std::string& target, int attempt) {
         // The first scan through the view finds nothing at its path, which starts a second
         // resolution. Its commands are attempts 2 and 3: even attempts print the list and odd
         // ones the members, and from attempt 2 on the list has the new mount point.
         if (target == "__groupfolders/1" && attempt == 0)
           return out({"Starting scan for user 1 out of 1 (alice)",
                       "Path not found: /alice/files/Team's Plans/sub/new.txt"});
         if (target != resolution) return fakeEnd{};
         if (attempt % 2 == 1) return out({R"({"projects":["alice"]})"});
         return out({attempt == 0 ? listed : renamed});
       },
       {"occ files:scan --path='/alice/files/a.txt'", "occ groupfolders:list --output=json",
        "occ group:list --output=json -- 'projects'", scoped, "occ groupfolders:list --output=json",
        "occ group:list --output=json -- 'projects'", "occ files:scan --path='/alice/files/Renamed/sub/new.txt'"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopRun run;
    run.runner.behave = c.behave;
    run.journalOf(lines);
    EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
    // The order matters here: alice's scan starts first although her line came second, because the
    // folder has to wait for its mount and she does not.
    EXPECT_EQ(run.runner.commands, c.commands) << run.out << run.err;
    if (c.stale) {
      EXPECT_TRUE(has(run.err, "Scan failed (Path not found: /alice/files/Team's Plans/sub/new.txt), resolving the "
                               "group folder's mount again: __groupfolders/1"))
          << run.err;
    }
    // Settled once each, and the resolution is no target of the ledger's.
    auto ended = run.observer.ended;
    std::sort(ended.begin(), ended.end());
    std::vector<std::string> settled{"__groupfolders/1", "alice"};
    // The failed try goes between the other two because the list is sorted: "__groupfolders/1" is
    // a prefix of it, and "_" sorts before "a".
    if (c.stale) settled.insert(settled.begin() + 1, "__groupfolders/1: Path not found: /alice/files/Team's Plans/sub/new.txt");
    EXPECT_EQ(ended, settled) << run.out << run.err;
  }
}

// The lane driven alone, on the test's clock: what it tells the loop.
class laneEvents final : public companionLaneEvents {
 public:
  // Reached when the lane gives back a target it had accepted. A target refused by take() is not
  // reported here, because the caller knows from the result that it has to scan it.
  void scanWithoutCompanion(const std::string& target, const scanScope&) override { plain.push_back(target); }
  void companionScanEnded(const std::string&, scanOutcome, const std::string&, const resultLine& line) override {
    ended.push_back(line.prefix + line.subject);
  }
  resultLine failureLine(const std::string& target, bool, const std::string& reason) const override {
    return {resultLine::level::error, "Scan failed (" + reason + "): ", target};
  }
  std::chrono::seconds retryDelay(const std::string&) const override { return std::chrono::seconds(1); }
  std::vector<std::string> plain;
  std::vector<std::string> ended;
};

// Holds what one lane needs, with each step left to the test: start() first, then take(), send()
// and pump() for a request, and retryIfDue() or replaceIfDue() where the loop would call them. The
// lane's callbacks capture this object's address, so it must not be copied or moved.
struct laneRun {
  laneRun() { settings.companionApp = true; }
  // What the lane printed, once it has.
  void collect() {
    // The test has to start both captures before the lane prints anything. This one call ends
    // them, after the queue is written out.
    flushOutput(std::chrono::seconds(5));
    out = capturedStdout();
    err = capturedStderr();
  }
  // Declared before the lane, as the events and the clock are, so that it is destroyed after the
  // lane and its workers, which refer to it.
  fakeWorkerScript script;
  laneEvents events;
  // An hour past the clock's epoch, which leaves a default time point well in the past. It moves
  // when a test adds to it, so waiting a minute takes no time.
  companionChannel::clock::time_point now = companionChannel::clock::time_point() + std::chrono::hours(1);
  companionLane lane{events, companionLaneParts{[this](const std::string&, const companionWorker::limits&)
                                                    -> std::unique_ptr<companionChannel> {
                                                  return std::make_unique<fakeWorker>(script);
                                                },
                                                [this](const std::string&) { return script.appState; },
                                                [this] { return now; }}};
  scanSettings settings;
  std::string out;
  std::string err;
};

// A target marked for a scan of the whole of it. The lane tests look at who handles a request and
// not at which paths it covers.
markedTarget changed(const std::string& name) {
  markedTarget scan;
  scan.name = name;
  scan.request.scope = scanScope::wholeTarget();
  return scan;
}

// Counts matches that do not overlap, going on behind each one. The part must not be empty, or the
// search would stay at the same place for ever.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(CompanionLane, AnAppFoundMissingIsTriedAgainAMinuteLaterAndGreetedBackAtItsFirstAnswer) {
  laneRun run;
  // Requests 0 and 1 find the app missing and request 2 is answered: alice's, bob's and carol's.
  run.script.reply = [](const std::string&, int request) {
    return request < 2 ? fakeReply{reply::notInstalled} : fakeReply{};
  };
  captureStdout();
  captureStderr();
  run.lane.start(run.settings, "occ");
  // take() returning true means that the lane now owns the target, and false that the caller has
  // to scan it. The pump below learns that the app is missing and hands alice back through
  // scanWithoutCompanion.
  ASSERT_TRUE(run.lane.take(changed("alice")));
  run.lane.send();
  run.lane.pump();
  // No worker until a minute has passed: the loop scans bob plain.
  EXPECT_FALSE(run.lane.take(changed("bob")));
  // One second short of the minute, so retryIfDue() changes nothing and bob is refused a second
  // time. One more second and it is due.
  run.now += std::chrono::seconds(59);
  run.lane.retryIfDue();
  EXPECT_FALSE(run.lane.take(changed("bob")));
  run.now += std::chrono::seconds(1);
  run.lane.retryIfDue();
  // Still missing, in the same state: no second error line.
  ASSERT_TRUE(run.lane.take(changed("bob")));
  run.lane.send();
  run.lane.pump();
  // The second miss began a new minute, so the lane needs another full 60 seconds before it takes
  // carol.
  run.now += std::chrono::seconds(60);
  run.lane.retryIfDue();
  ASSERT_TRUE(run.lane.take(changed("carol")));
  run.lane.send();
  run.lane.pump();
  run.collect();
  // bob is listed once although he was offered three times: the two refusals left him with the
  // caller, and the third time he was accepted and handed back.
  EXPECT_EQ(run.events.plain, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(run.events.ended, std::vector<std::string>{"Scan done by quillmere:apply: carol"});
  // One worker for each try: the first, and one after each of the two waits.
  EXPECT_EQ(run.script.workersStarted, 3);
  EXPECT_EQ(run.script.requests.size(), 3u);
  EXPECT_EQ(count(run.err, "The companion app is not installed in Nextcloud"), 1u) << run.err;
  EXPECT_TRUE(has(run.out, "The companion app is enabled in Nextcloud again: renames keep their file ids")) << run.out;
}

TEST(CompanionLane, AReloadReplacesTheWorkerOnceItHasNothingInHandAndTheAppTurnedOffEndsIt) {
  laneRun run;
  captureStdout();
  captureStderr();
  run.lane.start(run.settings, "occ");
  // A reload that changes nothing of the worker's keeps it.
  run.lane.reconfigure(run.settings, "occ");
  // Settings equal to the current ones leave the worker as it is, so a reload does not cost it its
  // running process.
  run.lane.replaceIfDue();
  EXPECT_EQ(run.script.workersStopped, 0);
  ASSERT_TRUE(run.lane.take(changed("alice")));
  run.lane.send();
  // A changed companion timeout makes the current worker out of date. It is marked at
  // reconfigure() and exchanged at a later replaceIfDue().
  scanSettings longer = run.settings;
  longer.companionTimeout = std::chrono::seconds(60);
  run.lane.reconfigure(longer, "occ");
  // The old worker takes nothing new, and keeps the request it has in flight.
  EXPECT_FALSE(run.lane.take(changed("bob")));
  // Not yet, because alice's request is still in flight; stopping the worker now would lose her
  // answer.
  run.lane.replaceIfDue();
  EXPECT_EQ(run.script.workersStopped, 0);
  run.lane.pump();
  // pump() has delivered the answer and the worker is idle, so this call stops it and starts the
  // second one, which takes bob.
  run.lane.replaceIfDue();
  EXPECT_EQ(run.script.workersStopped, 1);
  EXPECT_EQ(run.script.workersStarted, 2);
  ASSERT_TRUE(run.lane.take(changed("bob")));
  run.lane.send();
  run.lane.pump();
  // With the app turned off, the second worker is stopped and none follows: two were started and
  // two stopped. From then on take() refuses, and carol is left to the caller.
  scanSettings off = longer;
  off.companionApp = false;
  run.lane.reconfigure(off, "occ");
  run.lane.replaceIfDue();
  EXPECT_EQ(run.script.workersStopped, 2);
  EXPECT_EQ(run.script.workersStarted, 2);
  EXPECT_FALSE(run.lane.take(changed("carol")));
  run.collect();
  EXPECT_EQ(run.events.ended, (std::vector<std::string>{"Scan done by quillmere:apply: alice",
                                                        "Scan done by quillmere:apply: bob"}));
  EXPECT_TRUE(run.events.plain.empty());
}

// A command of several scans through a view, one of which found its path:
// the view holds, and the one gone path widens as a user's would, read as
// the folder's own path, without resolving the view again.
TEST(ScanDispatcher, AGroupFolderPathGoneThroughAViewThatHoldsWidensAtOnce) {
  // As above, attempts under this name print the folder list first and the group's members second.
  // A third would mean that the view was resolved again.
  const std::string resolution(MOUNT_RESOLUTION_NAME);
  loopRun run;
  run.runner.behave = [&](const std::string& target, int attempt) {
    if (target == resolution)
      return fakeEnd{{attempt == 0 ? R"([{"id":1,"acl":false,"groups":{"g":{"permissions":31,"type":"group"}},)"
                                     R"("mountPoint":"P"}])"
                                   : R"({"g":["alice"]})"},
                     {}, 0, false};
    // Each scan in the command begins with a "Starting scan" line. The first is followed by its
    // missing path and the second by nothing, so other/b.txt was found through the same mount
    // point. In the renamed case above, no scan found its path, and the view was taken to be
    // stale.
    if (target == "__groupfolders/1" && attempt == 0)
      return fakeEnd{{"Starting scan for user 1 out of 1 (alice)", "Path not found: /alice/files/P/sub/new.txt",
                      "Starting scan for user 1 out of 1 (alice)"},
                     {}, 0, false};
    return fakeEnd{};
  };
  run.journalOf(auditLine("__groupfolders/1", "pwrite_send", "/data/__groupfolders/1/files/sub/new.txt") +
                auditLine("__groupfolders/1", "pwrite_send", "/data/__groupfolders/1/files/other/b.txt"));
  EXPECT_EQ(run.run(), dispatchOutcome::journalLost);
  // Two lookups, then the scoped command, then a second one in which the missing sub/new.txt has
  // become a shallow scan of sub. other/b.txt is scanned again although it was found, because the
  // two scans are one command and fail as one.
  EXPECT_EQ(run.runner.commands,
            (std::vector<std::string>{
                "occ groupfolders:list --output=json", "occ group:list --output=json -- 'g'",
                "occ files:scan --path='/alice/files/P/sub/new.txt' && occ files:scan --path='/alice/files/P/other/b.txt'",
                "occ files:scan --path='/alice/files/P/sub' --shallow && occ files:scan "
                "--path='/alice/files/P/other/b.txt'"}))
      << run.out << run.err;
  // The message names the folder's own path and not the member's: /alice/files/P/sub/new.txt, as
  // occ printed it, is read back as /__groupfolders/1/files/sub/new.txt before it is widened. The
  // scope is thus kept apart from the view through which it is scanned.
  EXPECT_TRUE(has(run.err, "Scan failed (Path not found: /__groupfolders/1/files/sub/new.txt), scanning "
                           "__groupfolders/1 /__groupfolders/1/files/sub (shallow), /__groupfolders/1/files/other/b.txt "
                           "instead: __groupfolders/1"))
      << run.err;
}

}  // namespace
