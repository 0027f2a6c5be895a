/*
 * Replays written timelines against the scan schedule and checks what it answers at each moment.
 * Each row of one table holds settings and a list of steps; the test builds a fresh schedule for
 * the row, turns each step into one call and compares the answer as text. Time is passed in with
 * the calls that need it, so hours of waiting and exact limits cost no real time. A wait that has
 * run out is collected with advance() before startNext() is expected to hand out the target. The
 * schedule borrows target names, so the strings in the rows must outlive it.
 */
#include "scanschedule.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using state = scanSchedule::state;

// The schedule refers to the names it is given and keeps no copy: a name
// that would be gone when mark() returns is refused when compiling.
template <class Name>
concept markable = requires(scanSchedule& schedule, Name&& target) { schedule.mark(std::forward<Name>(target)); };
// With an lvalue, Name is itself a reference type, so Name&& collapses to that reference and the
// check asks about a named string that lives on after the call.
static_assert(markable<const std::string&>);
static_assert(markable<std::string&>);
// A plain type makes Name&& an rvalue, which stands for a temporary string. If this assertion
// fails, an overload has begun to accept names that vanish at the end of the caller's statement.
static_assert(!markable<std::string>);
// A character pointer would first have to be converted to a string, and that string is a temporary
// too, so literals must be refused along with rvalue strings.
static_assert(!markable<const char*>);

// One step of a case: at `ms` milliseconds, do `op` on `target` and check
// what it gives.
enum class op {
  mark,      // mark(target)
  // Takes a slot when it succeeds, so it changes the schedule and is no mere query. Rows repeat it
  // until it gives "" to show that the cap is reached or nothing is queued.
  start,     // startNext(): `expect` is the target started, "" for none
  // The four ways of ending a scan check nothing themselves; the steps after them show the effect.
  // For a target that is not running they must leave everything as it was, even when it is queued.
  succeed,   // scanEnded(target, succeeded)
  fail,      // scanEnded(target, failed)
  // Backs off like a failure: a first scan cut short at 10 ms is due again at 1010.
  cutShort,  // scanEnded(target, cutShort)
  // No retry follows, so the target goes idle. A mark made during the scan still counts: marked at
  // 5 and ended at 10, the target is queued at 10, without settling first.
  unscannable,  // scanEnded(target, unscannable)
  // Puts the target behind first attempts. In its row "old" is marked before "fresh" and "new",
  // yet starts after both.
  markRetry,    // mark(target, retry = true)
  // Asking uses the report up: a second call at 600000 gives nothing. Seconds are whole, so b,
  // started at 300000 and looked at at 900500, shows 600. After a late look the next report stays
  // on the grid counted from the start: b seen at 2500000 is next due at 2700000, which is 300000
  // plus four intervals.
  report,       // stillRunning(): `expect` lists "a 600 b 1200", target and seconds
  // Also moves targets whose retry or settling wait is over into the queue, so rows call it with
  // "" expected just for that effect. Each signal is given once: with a timeout of 5 s the first
  // call at 5000 gives "TERM a", the second nothing.
  advance,   // advance(): `expect` lists the signals due, "TERM a KILL b"
  // Ends retry and settling waits at once, so those targets are queued without an advance().
  // Running scans keep their timeouts, and later failures are dropped unless the target was marked
  // during the scan.
  drain,     // drain()
  stateIs,   // stateOf(target) is `expect`: idle, queued, running, retryWaiting, settling
  // The earliest of all that is pending: a retry, the end of settling, a timeout, a kill or a
  // report. Queued targets add nothing, since they wait for a slot and not for a time.
  deadline,  // nextDeadline(): `expect` is the milliseconds, "" for none
  // The wait that the next failure would bring, not the one under way: after a first failure, due
  // at 1000, it is already 2. A success brings it back to 1.
  delayIs,   // nextRetryDelay(target) in seconds is `expect`
  running,   // runningCount() is `expect`
  // A target that is queued or settling keeps this at no. A dropped failure during the drain
  // leaves nothing owed, so it turns to yes.
  done,      // isDone() is `expect`: yes or no
};

// Rows fill this by position, so the order of the fields matters to the whole table.
struct step {
  // Counted from the start of the row, not from the step before. Steps run as written and nothing
  // sorts them, so the times in a row should not go backwards.
  long ms;
  op what;
  // Each step owns its own string, so the same target reaches the schedule from different objects
  // and has to be matched by its text. Operations without a target leave it empty.
  std::string target;
  // The default lets rows such as a mark leave it out. Operations that only act ignore it, so text
  // put there for them would not be checked.
  std::string expect = {};
};

struct scheduleCase {
  // Also becomes the test's name, so it must stay unique once punctuation and spaces have turned
  // into underscores.
  std::string name;
  scanSettings settings;
  std::vector<step> steps;
  // Stands last so that rows can omit it. The usual interval is what puts a deadline of 600000 on
  // a scan started at 0; one row sets 2 s instead and expects reports at 2000 and 4000.
  std::chrono::seconds reportInterval = scanSchedule::REPORT_INTERVAL;
};

// Rows lean on these defaults: no scan timeout, a first retry after 1 s and room for at least two
// scans at once. Changing a default in the header can therefore break rows that never mention that
// setting.
const scanSettings DEFAULTS{};

// A cap of 1 makes the queue's order visible, because each start has to wait for the end of the
// scan before it.
scanSettings withConcurrency(unsigned n) {
  scanSettings s;
  s.concurrency = n;
  return s;
}
// With 3 the waits are 1, 2, 3 and 3 s: the doubling to 4 is cut to the cap. Failures at 0, 1000,
// 3000 and 6000 are thus due at 1000, 3000, 6000 and 9000.
scanSettings withRetryMax(long seconds) {
  scanSettings s;
  s.retryMaxDelay = std::chrono::seconds(seconds);
  return s;
}
// The grace runs on from the timeout: (5) gives SIGTERM at 5000 and SIGKILL at 15000, while (5,
// 90) moves the SIGKILL to 95000.
scanSettings withTimeout(long seconds, long graceSeconds = 10) {
  scanSettings s;
  s.timeout = std::chrono::seconds(seconds);
  s.stopGrace = std::chrono::seconds(graceSeconds);
  return s;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a state is added.
std::string nameOf(state s) {
  switch (s) {
    case state::idle:
      return "idle";
    case state::queued:
      return "queued";
    case state::running:
      return "running";
    case state::retryWaiting:
      return "retryWaiting";
    case state::settling:
      return "settling";
  }
  // Reached only by a value outside the cases above. No row expects this text, so such a state
  // fails its step.
  return "?";
}

// Expected times follow from the settling rule: a further scan waits until 500 ms after the last
// mark. Marked at 900 and ended at 1000, a target is due at 1400; another mark at 1300 moves that
// to 1800. Marked at 100 and ended at 5000, it is queued at once. Steady marks cannot put it off
// beyond 10 s: settling from 1000, it is due at 11000, although the mark at 10600 alone would give
// 11100.
const std::vector<scheduleCase>& cases() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid.
  static const std::vector<scheduleCase> table = {
      {"a mark queues an idle target, which starts and ends",
       DEFAULTS,
       {{0, op::stateIs, "a", "idle"},
        {0, op::done, "", "yes"},
        {0, op::mark, "a"},
        {0, op::stateIs, "a", "queued"},
        {0, op::done, "", "no"},
        {0, op::start, "", "a"},
        {0, op::stateIs, "a", "running"},
        {0, op::running, "", "1"},
        {0, op::start, "", ""},
        {0, op::deadline, "", "600000"},
        {5, op::succeed, "a"},
        {5, op::deadline, "", ""},
        {5, op::stateIs, "a", "idle"},
        {5, op::running, "", "0"},
        {5, op::done, "", "yes"}}},
      {"marks during a scan fold into exactly one more, never beside it",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {1, op::mark, "a"},
        {2, op::mark, "a"},
        {3, op::mark, "a"},
        {3, op::stateIs, "a", "running"},
        {3, op::start, "", ""},
        {4, op::succeed, "a"},
        {4, op::stateIs, "a", "settling"},
        {4, op::start, "", ""},
        {502, op::advance, "", ""},
        {502, op::stateIs, "a", "settling"},
        {503, op::advance, "", ""},
        {503, op::stateIs, "a", "queued"},
        {503, op::start, "", "a"},
        {505, op::succeed, "a"},
        {505, op::start, "", ""},
        {505, op::done, "", "yes"}}},
      {"a single change to a quiet target is scanned at once",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::stateIs, "a", "queued"},
        {0, op::start, "", "a"},
        {300, op::succeed, "a"},
        {5000, op::mark, "a"},
        {5000, op::stateIs, "a", "queued"},
        {5000, op::start, "", "a"}}},
      {"a mark long before a scan's end needs no wait",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {100, op::mark, "a"},
        {5000, op::succeed, "a"},
        {5000, op::stateIs, "a", "queued"},
        {5000, op::start, "", "a"}}},
      {"while changes keep coming the further scan waits for a quiet moment",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {900, op::mark, "a"},
        {1000, op::succeed, "a"},
        {1000, op::stateIs, "a", "settling"},
        {1000, op::deadline, "", "1400"},
        {1000, op::done, "", "no"},
        {1300, op::mark, "a"},
        {1300, op::deadline, "", "1800"},
        {1400, op::advance, "", ""},
        {1400, op::stateIs, "a", "settling"},
        {1799, op::advance, "", ""},
        {1799, op::start, "", ""},
        {1800, op::advance, "", ""},
        {1800, op::stateIs, "a", "queued"},
        {1800, op::start, "", "a"}}},
      {"a job that never pauses still gets its scan within the bound",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {1000, op::mark, "a"},
        {1000, op::succeed, "a"},
        {1400, op::mark, "a"}, {1800, op::mark, "a"}, {2200, op::mark, "a"}, {2600, op::mark, "a"},
        {3000, op::mark, "a"}, {3400, op::mark, "a"}, {3800, op::mark, "a"}, {4200, op::mark, "a"},
        {4600, op::mark, "a"}, {5000, op::mark, "a"}, {5400, op::mark, "a"}, {5800, op::mark, "a"},
        {6200, op::mark, "a"}, {6600, op::mark, "a"}, {7000, op::mark, "a"}, {7400, op::mark, "a"},
        {7800, op::mark, "a"}, {8200, op::mark, "a"}, {8600, op::mark, "a"}, {9000, op::mark, "a"},
        {9400, op::mark, "a"}, {9800, op::mark, "a"}, {10'200, op::mark, "a"}, {10'600, op::mark, "a"},
        {10'600, op::deadline, "", "11000"},
        {10'999, op::advance, "", ""},
        {10'999, op::stateIs, "a", "settling"},
        {11'000, op::advance, "", ""},
        {11'000, op::start, "", "a"},
        // Marks during that scan: settling again, from its end.
        {11'500, op::mark, "a"},
        {11'800, op::succeed, "a"},
        {11'800, op::stateIs, "a", "settling"}}},
      {"a failed scan's retry does not settle, and the journal's end ends the wait",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {900, op::mark, "a"},
        {1000, op::fail, "a"},
        {1000, op::stateIs, "a", "retryWaiting"},
        {1000, op::mark, "b"},
        {1000, op::start, "", "b"},
        {1100, op::mark, "b"},
        {1200, op::succeed, "b"},
        {1200, op::stateIs, "b", "settling"},
        {1200, op::drain, ""},
        {1200, op::stateIs, "b", "queued"},
        {1200, op::start, "", "b"},
        {1200, op::start, "", "a"}}},
      {"marks on a queued target change neither its place nor its count",
       withConcurrency(1),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::mark, "b"},
        {0, op::mark, "c"},
        {0, op::mark, "b"},
        {0, op::mark, "c"},
        {0, op::mark, "b"},
        {1, op::succeed, "a"},
        {1, op::start, "", "b"},
        {2, op::succeed, "b"},
        {2, op::start, "", "c"},
        {3, op::succeed, "c"},
        {3, op::done, "", "yes"}}},
      {"slots go in the order of first mark, at most the cap at once",
       withConcurrency(2),
       {{0, op::mark, "c"},
        {0, op::mark, "a"},
        {0, op::mark, "d"},
        {0, op::mark, "b"},
        {0, op::start, "", "c"},
        {0, op::start, "", "a"},
        {0, op::start, "", ""},
        {0, op::running, "", "2"},
        {1, op::succeed, "a"},
        {1, op::start, "", "d"},
        {1, op::start, "", ""},
        {2, op::fail, "c"},
        {2, op::start, "", "b"},
        {2, op::running, "", "2"}}},
      {"a failure waits 1 s, then doubles up to the cap; a success resets it",
       withRetryMax(3),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::fail, "a"},
        {0, op::stateIs, "a", "retryWaiting"},
        {0, op::running, "", "0"},
        {0, op::deadline, "", "1000"},
        {0, op::delayIs, "a", "2"},
        {999, op::advance, "", ""},
        {999, op::start, "", ""},
        {1000, op::advance, "", ""},
        {1000, op::stateIs, "a", "queued"},
        {1000, op::deadline, "", ""},
        {1000, op::start, "", "a"},
        {1000, op::fail, "a"},
        {1000, op::deadline, "", "3000"},
        {3000, op::advance, "", ""},
        {3000, op::start, "", "a"},
        {3000, op::fail, "a"},
        {3000, op::deadline, "", "6000"},
        {6000, op::advance, "", ""},
        {6000, op::start, "", "a"},
        {6000, op::fail, "a"},
        {6000, op::deadline, "", "9000"},
        {9000, op::advance, "", ""},
        {9000, op::start, "", "a"},
        {9500, op::succeed, "a"},
        {9500, op::done, "", "yes"},
        {9500, op::delayIs, "a", "1"},
        {9600, op::mark, "a"},
        {9600, op::start, "", "a"},
        {9600, op::fail, "a"},
        {9600, op::deadline, "", "10600"}}},
      {"marks during a failed scan or its wait fold into the retry, not before it",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {1, op::mark, "a"},
        {2, op::fail, "a"},
        {2, op::stateIs, "a", "retryWaiting"},
        {500, op::mark, "a"},
        {500, op::stateIs, "a", "retryWaiting"},
        {500, op::start, "", ""},
        {1002, op::advance, "", ""},
        {1002, op::start, "", "a"},
        {1003, op::succeed, "a"},
        {1003, op::done, "", "yes"}}},
      {"a target waiting for a retry leaves its slot to others",
       withConcurrency(1),
       {{0, op::mark, "a"},
        {0, op::mark, "b"},
        {0, op::start, "", "a"},
        {0, op::fail, "a"},
        {0, op::start, "", "b"},
        {1000, op::advance, "", ""},
        {1000, op::start, "", ""},
        {1500, op::succeed, "b"},
        {1500, op::start, "", "a"}}},
      {"retries come due in the order of their deadlines",
       withConcurrency(4),
       {{0, op::mark, "a"},
        {0, op::mark, "b"},
        {0, op::start, "", "a"},
        {0, op::start, "", "b"},
        {0, op::fail, "a"},
        {0, op::start, "", ""},
        {0, op::fail, "b"},
        {0, op::mark, "c"},
        {0, op::start, "", "c"},
        {10, op::fail, "c"},
        {10, op::deadline, "", "1000"},
        {1000, op::advance, "", ""},
        {1000, op::deadline, "", "1010"},
        {1000, op::stateIs, "c", "retryWaiting"},
        {1000, op::start, "", "a"},
        {1000, op::start, "", "b"},
        {1000, op::start, "", ""},
        {1010, op::advance, "", ""},
        {1010, op::start, "", "c"}}},
      {"an overlong scan is asked to stop once, killed after the grace, and retried",
       withTimeout(5),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::deadline, "", "5000"},
        {4999, op::advance, "", ""},
        {5000, op::advance, "", "TERM a"},
        {5000, op::advance, "", ""},
        {5000, op::deadline, "", "15000"},
        {14999, op::advance, "", ""},
        {15000, op::advance, "", "KILL a"},
        {15000, op::deadline, "", "600000"},
        {15000, op::stateIs, "a", "running"},
        {15001, op::fail, "a"},
        {15001, op::stateIs, "a", "retryWaiting"},
        {15001, op::deadline, "", "16001"}}},
      {"the grace before SIGKILL is the setting's",
       withTimeout(5, 90),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {5000, op::advance, "", "TERM a"},
        {5000, op::deadline, "", "95000"},
        {94999, op::advance, "", ""},
        {95000, op::advance, "", "KILL a"}}},
      {"a scan that ends after SIGTERM is not killed, and its retry has a fresh timeout",
       withTimeout(5),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {5000, op::advance, "", "TERM a"},
        {6000, op::fail, "a"},
        {6000, op::deadline, "", "7000"},
        {7000, op::advance, "", ""},
        {7000, op::start, "", "a"},
        {7000, op::deadline, "", "12000"},
        {12000, op::advance, "", "TERM a"},
        {12001, op::succeed, "a"},
        {22000, op::advance, "", ""},
        {22000, op::deadline, "", ""}}},
      {"a scan that ends in time has no timer left",
       withTimeout(5),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {4000, op::succeed, "a"},
        {4000, op::deadline, "", ""},
        {5000, op::advance, "", ""},
        {5000, op::done, "", "yes"}}},
      {"without a timeout a scan may run for ever",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::deadline, "", "600000"},
        {1'000'000'000, op::advance, "", ""},
        {1'000'000'000, op::stateIs, "a", "running"}}},
      {"the timeouts of two scans are their own",
       withTimeout(2),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {1000, op::mark, "b"},
        {1000, op::start, "", "b"},
        {2000, op::advance, "", "TERM a"},
        {3000, op::advance, "", "TERM b"},
        {12000, op::advance, "", "KILL a"},
        {13000, op::advance, "", "KILL b"}}},
      {"the drain makes retries due at once and retries no more failures",
       withConcurrency(1),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::fail, "a"},
        {0, op::mark, "b"},
        {0, op::start, "", "b"},
        {0, op::mark, "c"},
        {100, op::drain, ""},
        {100, op::stateIs, "a", "queued"},
        {100, op::deadline, "", "600000"},
        {100, op::succeed, "b"},
        {100, op::start, "", "c"},
        {200, op::fail, "c"},
        {200, op::stateIs, "c", "idle"},
        {200, op::start, "", "a"},
        {300, op::fail, "a"},
        {300, op::done, "", "yes"}}},
      {"during the drain a mark on a running scan still gets its one more",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::mark, "a"},
        {0, op::drain, ""},
        {10, op::fail, "a"},
        {10, op::stateIs, "a", "queued"},
        {10, op::start, "", "a"},
        {20, op::fail, "a"},
        {20, op::done, "", "yes"}}},
      {"the drain does not end a running scan's timeout",
       withTimeout(1),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::drain, ""},
        {1000, op::advance, "", "TERM a"},
        {11000, op::advance, "", "KILL a"},
        {11001, op::fail, "a"},
        {11001, op::done, "", "yes"}}},
      {"first attempts go before retries, each in the order they were queued",
       withConcurrency(1),
       {{0, op::mark, "a"},
        {0, op::mark, "b"},
        {0, op::start, "", "a"},
        {0, op::fail, "a"},
        {0, op::start, "", "b"},
        {0, op::fail, "b"},
        {0, op::mark, "c"},
        {0, op::start, "", "c"},
        {1000, op::advance, "", ""},
        {1000, op::stateIs, "a", "queued"},
        {1000, op::mark, "d"},
        {1000, op::mark, "e"},
        {1000, op::succeed, "c"},
        {1000, op::start, "", "d"},
        {1001, op::mark, "f"},
        {1001, op::succeed, "d"},
        {1001, op::start, "", "e"},
        {1002, op::succeed, "e"},
        {1002, op::start, "", "f"},
        {1003, op::succeed, "f"},
        {1003, op::start, "", "a"},
        {1004, op::succeed, "a"},
        {1004, op::start, "", "b"}}},
      {"a target owed from before the start waits behind first attempts if it had failed",
       withConcurrency(1),
       {{0, op::markRetry, "old"},
        {0, op::mark, "fresh"},
        {0, op::mark, "new"},
        {0, op::start, "", "fresh"},
        {1, op::succeed, "fresh"},
        {1, op::start, "", "new"},
        {2, op::succeed, "new"},
        {2, op::start, "", "old"}}},
      {"a cut-short scan is retried with back-off; an unscannable one is dropped",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::mark, "b"},
        {0, op::start, "", "a"},
        {0, op::start, "", "b"},
        {10, op::cutShort, "a"},
        {10, op::stateIs, "a", "retryWaiting"},
        {10, op::deadline, "", "1010"},
        {10, op::unscannable, "b"},
        {10, op::stateIs, "b", "idle"},
        {1010, op::advance, "", ""},
        {1010, op::start, "", "a"},
        {1020, op::succeed, "a"},
        {1020, op::done, "", "yes"}}},
      {"an unscannable scan with marks since it started still gets one more",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {5, op::mark, "a"},
        {10, op::unscannable, "a"},
        {10, op::stateIs, "a", "queued"},
        {10, op::start, "", "a"}}},
      {"a long scan is reported after the interval and every interval after",
       withConcurrency(2),
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {0, op::deadline, "", "600000"},
        {300'000, op::mark, "b"},
        {300'000, op::start, "", "b"},
        {599'999, op::report, "", ""},
        {600'000, op::report, "", "a 600"},
        {600'000, op::report, "", ""},
        {600'000, op::deadline, "", "900000"},
        {900'500, op::report, "", "b 600"},
        {1'200'000, op::report, "", "a 1200"},
        // Looked at late: one report, and the next keeps to the grid.
        {2'500'000, op::report, "", "b 2200 a 2500"},
        {2'500'000, op::deadline, "", "2700000"},
        {2'600'000, op::succeed, "b"},
        {2'600'000, op::deadline, "", "3000000"},
        {2'700'000, op::report, "", ""},
        {2'999'000, op::succeed, "a"},
        {2'999'000, op::deadline, "", ""},
        {3'000'000, op::report, "", ""}}},
      {"the report interval is the schedule's own",
       DEFAULTS,
       {{0, op::mark, "a"},
        {0, op::start, "", "a"},
        {2000, op::report, "", "a 2"},
        {3000, op::report, "", ""},
        {4000, op::report, "", "a 4"},
        {4500, op::fail, "a"},
        {5500, op::advance, "", ""},
        {5500, op::start, "", "a"},
        {6500, op::report, "", ""},
        {7500, op::report, "", "a 2"}},
       std::chrono::seconds(2)},
      {"the end of a scan that is not running changes nothing",
       DEFAULTS,
       {{0, op::succeed, "x"},
        {0, op::fail, "x"},
        {0, op::done, "", "yes"},
        {0, op::mark, "a"},
        {0, op::fail, "a"},
        {0, op::stateIs, "a", "queued"},
        {0, op::start, "", "a"}}},
  };
  return table;
}

class ScanScheduleTable : public testing::TestWithParam<scheduleCase> {};

// Runs once for each row, with nothing carried over from one row to the next. The checks are
// EXPECTs, so a row goes on after a mismatch and later failures may only follow from the first.
TEST_P(ScanScheduleTable, Steps) {
  // A reference to the stored parameter, which lives as long as the test. It is taken before the
  // schedule is built, so the names are still there when the schedule is destroyed.
  const scheduleCase& c = GetParam();
  scanSchedule schedule(c.settings, c.reportInterval);
  // Any fixed origin: the schedule only compares and adds durations.
  const auto origin = scanSchedule::clock::time_point{} + 24h;
  int index = 0;
  // Must stay a reference: a copy of the step would die at the end of each round, and the schedule
  // would be left holding a name that no longer exists.
  for (const step& s : c.steps) {
    // All steps share the same few EXPECT lines, so a failure's own location does not tell which
    // step it was. Several steps may share one time, hence the index as well, counted from 0.
    SCOPED_TRACE("step " + std::to_string(index++) + " at " + std::to_string(s.ms) + " ms");
    const auto now = origin + std::chrono::milliseconds(s.ms);
    switch (s.what) {
      case op::mark:
        schedule.mark(s.target, false, now);
        break;
      case op::start:
        // An empty result becomes "", so a row cannot tell "nothing to start" from a target with
        // an empty name.
        EXPECT_EQ(schedule.startNext(now).value_or(""), s.expect);
        break;
      case op::succeed:
        schedule.scanEnded(s.target, scanOutcome::succeeded, now);
        break;
      case op::fail:
        schedule.scanEnded(s.target, scanOutcome::failed, now);
        break;
      case op::cutShort:
        schedule.scanEnded(s.target, scanOutcome::cutShort, now);
        break;
      case op::unscannable:
        schedule.scanEnded(s.target, scanOutcome::unscannable, now);
        break;
      case op::markRetry:
        schedule.mark(s.target, true, now);
        break;
      case op::report: {
        std::string due;
        // Called once and its result joined into one string, because a second call for a clearer
        // message would find the reports already given.
        for (const auto& scan : schedule.stillRunning(now))
          due += (due.empty() ? "" : " ") + scan.target + " " + std::to_string(scan.elapsed.count());
        EXPECT_EQ(due, s.expect);
        break;
      }
      case op::advance: {
        std::string due;
        // The signals are joined in the order they are returned, so a row that expects several at
        // one moment also fixes their order.
        for (const auto& request : schedule.advance(now)) {
          if (!due.empty()) due += ' ';
          due += request.kill ? "KILL " : "TERM ";
          due += request.target;
        }
        EXPECT_EQ(due, s.expect);
        break;
      }
      case op::drain:
        // Takes no time, so the drain counts from whatever moment the next step names.
        schedule.drain();
        break;
      case op::stateIs:
        EXPECT_EQ(nameOf(schedule.stateOf(s.target)), s.expect);
        break;
      case op::deadline: {
        // Kept in a variable so that the value tested and the value printed come from the same
        // call. Subtracting the origin brings it back to the row's own milliseconds.
        auto next = schedule.nextDeadline();
        EXPECT_EQ(next ? std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(*next - origin).count())
                       : "",
                  s.expect);
        break;
      }
      case op::delayIs:
        // Prints the bare count, so the expected text is right only while the schedule returns
        // this delay in seconds.
        EXPECT_EQ(std::to_string(schedule.nextRetryDelay(s.target).count()), s.expect);
        break;
      case op::running:
        EXPECT_EQ(std::to_string(schedule.runningCount()), s.expect);
        break;
      case op::done:
        EXPECT_EQ(schedule.isDone() ? "yes" : "no", s.expect);
        break;
    }
  }
}

// ValuesIn copies the rows, so the tests read those copies and not the table itself.
INSTANTIATE_TEST_SUITE_P(ScanSchedule, ScanScheduleTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<scheduleCase>& info) {
                           std::string name;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "1 s, then" becomes "1_s__then". The cast is needed because
                           // isalnum is undefined for negative values, which a plain char can
                           // hold.
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
