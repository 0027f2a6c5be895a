#include "scanledger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One step of a case: at `ms` milliseconds, do `what` and then check that
// the state the file would save is `saved`:
// "POSITION | TARGET:SCOPE:RETRIES ...", SCOPE being "whole", a folder
// ("/Docs", "F" for the user's files folder itself) or a shallow folder
// ("/Docs~").
enum class op {
  read,     // the watcher reads an entry with cursor `arg` that names nothing
  mark,     // the watcher reads entry `arg` naming `target` (scope `scope`): marked in the ledger
  start,    // startNext(): `arg` is "TARGET SCOPE", "" for none
  succeed,  // settle(target, ...) with each outcome
  fail,
  cutShort,
  unscannable,
  widen,    // settle(target, widened, `scope`): its path was gone
  gap,      // oweGapScans(`arg`, names separated by spaces)
  reconcile,  // gapScansStarted()
  stop,     // stop()
  drain,    // drain()
  advance,  // advance(): retries due move into the queue
  done,     // isDone() is `arg`: yes or no
  restart,  // a new ledger restored from what the file holds now
};

// `ms` counts from the start of the case, not from the step before. What `arg` means depends on
// `what`: a cursor, the expected start, or yes or no. A step with an empty `saved` leaves the
// state unchecked.
struct step {
  long ms;
  op what;
  std::string target = {};
  std::string arg = {};
  std::string scope = {};
  std::string saved = {};
};

// `concurrency` goes into the ledger's settings. `name` also becomes the test's name, so two cases
// must still differ once their punctuation and spaces are replaced by underscores.
struct ledgerCase {
  std::string name;
  unsigned concurrency;
  std::vector<step> steps;
};

// Accepts the notation of the `scope` column, where an empty text means the whole target. For
// target a, "del /P/z" becomes a line with unlinkat of /d/a/files/P/z, so the scope is worked out
// by the same parsing as for a log line.
scanScope scopeOf(const std::string& target, const std::string& text) {
  if (text.empty() || text == "whole") return scanScope::wholeTarget();
  // "put PATH" and "del PATH": the scope of what smbd logs for a put or a
  // delete of PATH in the target's files under /d.
  for (const auto& [verb, operation] : {std::pair<std::string, std::string>{"put ", "create_file|ok|0x12019f|file|overwrite_if|"},
                                        {"del ", "unlinkat|ok|"}})
    if (text.starts_with(verb))
      return scanScope::fromJournalLine("u|ip|pc|" + target + "|" + operation + "/d/" + target + "/files" +
                                            text.substr(verb.size()),
                                        target, "/d");
  // The text cannot be empty here, so back() is valid. "/Docs~" gives the folder /Docs, shallow;
  // "/Docs" gives it with all below.
  const bool shallow = text.back() == '~';
  return scanScope::folderOf(target, shallow ? text.substr(0, text.size() - 1) : text, shallow);
}

// A scope without a path in this target prints as "whole" or "empty". Otherwise an empty path part
// prints as F, "~" marks a shallow folder and "!" a single entry, as in "/P/c/new.txt!".
std::string textOf(const std::string& target, const scanScope& scope) {
  if (!scope.isPathOf(target)) return scope.isWholeTarget() ? "whole" : "empty";
  return (scope.pathPart().empty() ? "F" : scope.pathPart()) + (scope.isShallow() ? "~" : "") +
         (scope.isEntry() ? "!" : "");
}

// Gives for example "c2 | a:F:1": position c2, and target a owing its files folder after one
// failure. The scans keep the order of `pending`, so a changed order fails a case as well. With
// nothing pending the text ends at the bar.
std::string textOf(const journalState& state) {
  std::string text = state.position + " |";
  for (const auto& scan : state.pending)
    text += " " + scan.target + ":" + textOf(scan.target, scan.scope) + ":" + std::to_string(scan.retries);
  return text;
}

const std::vector<ledgerCase>& cases() {
  static const std::vector<ledgerCase> table = {
      {"a success settles what the scan covered, and only that",
       1,
       {{0, op::read, "", "c1", "", "c1 |"},
        {0, op::mark, "a", "c2", "/Docs", "c2 | a:/Docs:0"},
        {0, op::start, "", "a /Docs", "", "c2 | a:/Docs:0"},
        {1, op::mark, "a", "c3", "/Docs/x", "c3 | a:/Docs:0"},
        {2, op::mark, "b", "c4", "whole", "c4 | a:/Docs:0 b:whole:0"},
        // Well after its last mark: its further scan needs no quiet moment.
        {600, op::succeed, "a", "", "", "c4 | a:/Docs/x:0 b:whole:0"},
        // b was queued at its mark, before a's further scan.
        {600, op::start, "", "b whole"},
        {601, op::succeed, "b", "", "", "c4 | a:/Docs/x:0"},
        {601, op::start, "", "a /Docs/x"},
        {602, op::succeed, "a", "", "", "c4 |"},
        {602, op::done, "", "yes"}}},
      {"a path not found widens the scan at once and keeps the failures counted",
       1,
       {{0, op::mark, "a", "c1", "/A/B~"},
        {0, op::start, "", "a /A/B~"},
        {1, op::fail, "a", "", "", "c1 | a:/A/B~:1"},
        {1001, op::advance},
        {1001, op::start, "", "a /A/B~"},
        {1002, op::mark, "a", "c2", "/C~"},
        {1003, op::widen, "a", "", "/A", "c2 | a:F:1"},
        {1003, op::start, "", "a F"},
        {1004, op::succeed, "a", "", "", "c2 |"},
        {1004, op::done, "", "yes"}}},
      {"a waiting gap owes its targets whole scans in the file until its reconcile starts",
       1,
       {{0, op::mark, "a", "c1", "/Docs"},
        {1, op::gap, "", "a b", "", "c1 | a:whole:0 b:whole:0"},
        {2, op::restart, "", "", "", "c1 | a:whole:0 b:whole:0"},
        {3, op::reconcile, "", "", "", "c1 | a:whole:0 b:whole:0"},
        {3, op::start, "", "a whole"},
        {4, op::succeed, "a", "", "", "c1 | b:whole:0"}}},
      {"a put scanned as its file leaves its folder to be seen by the next scan above it",
       1,
       {{0, op::mark, "a", "c1", "put /P/c/new.txt"},
        {0, op::start, "", "a /P/c/new.txt!"},
        {1, op::succeed, "a"},
        // A delete in P would scan P shallow, which would leave c unsized.
        {2, op::mark, "a", "c2", "del /P/z"},
        {2, op::start, "", "a /P"},
        {3, op::succeed, "a"},
        // That scan saw c: the next delete in P is shallow again.
        {4, op::mark, "a", "c3", "del /P/y"},
        {4, op::start, "", "a /P~"},
        {5, op::succeed, "a", "", "", "c3 |"}}},
      {"a failure folds back into the retry, which covers what came meanwhile too",
       1,
       {{0, op::mark, "a", "c1", "/A~"},
        {0, op::start, "", "a /A~"},
        {1, op::mark, "a", "c2", "/B~"},
        {2, op::fail, "a", "", "", "c2 | a:F:1"},
        {2, op::start, "", ""},
        {1002, op::advance},
        {1002, op::start, "", "a F"},
        {1003, op::fail, "a", "", "", "c2 | a:F:2"},
        {3003, op::advance},
        {3003, op::start, "", "a F"},
        {3004, op::succeed, "a", "", "", "c2 |"}}},
      {"one target that keeps failing holds the position back for nobody",
       2,
       {{0, op::mark, "bad", "c1"},
        {0, op::mark, "good", "c2"},
        {0, op::start, "", "bad whole"},
        {0, op::start, "", "good whole"},
        {1, op::fail, "bad", "", "", "c2 | bad:whole:1 good:whole:0"},
        {2, op::succeed, "good", "", "", "c2 | bad:whole:1"},
        {3, op::mark, "other", "c3", "", "c3 | bad:whole:1 other:whole:0"},
        {3, op::start, "", "other whole"},
        {4, op::succeed, "other", "", "", "c3 | bad:whole:1"},
        {5, op::read, "", "c4", "", "c4 | bad:whole:1"}}},
      {"the stop cuts every running scan short; the next start queues it at once",
       2,
       {{0, op::mark, "a", "c1", "/A"},
        {0, op::mark, "b", "c2"},
        {0, op::mark, "c", "c3"},
        {0, op::start, "", "a /A"},
        {0, op::start, "", "b whole"},
        {1, op::succeed, "b", "", "", "c3 | a:/A:0 c:whole:0"},
        {1, op::start, "", "c whole"},
        {2, op::mark, "d", "c4", "", "c4 | a:/A:0 c:whole:0 d:whole:0"},
        {3, op::stop, "", "", "", "c4 | a:/A:0 c:whole:0 d:whole:0"},
        {3, op::restart, "", "", "", "c4 | a:/A:0 c:whole:0 d:whole:0"},
        {3, op::start, "", "a /A"},
        {3, op::start, "", "c whole"},
        {3, op::start, "", ""},
        {4, op::succeed, "a", "", "", "c4 | c:whole:0 d:whole:0"},
        {4, op::start, "", "d whole"},
        {5, op::succeed, "c"},
        {5, op::succeed, "d", "", "", "c4 |"}}},
      {"a scan that succeeds after the stop was cut short all the same",
       1,
       {{0, op::mark, "a", "c1"},
        {0, op::start, "", "a whole"},
        {1, op::stop, "", "", "", "c1 | a:whole:0"},
        {2, op::succeed, "a", "", "", "c1 | a:whole:0"}}},
      {"after a restart, targets that had failed wait behind first attempts",
       1,
       {{0, op::mark, "bad", "c1"},
        {0, op::start, "", "bad whole"},
        {1, op::fail, "bad", "", "", "c1 | bad:whole:1"},
        {2, op::mark, "cut", "c2"},
        {2, op::start, "", "cut whole"},
        {3, op::stop, "", "", "", "c2 | bad:whole:1 cut:whole:0"},
        {3, op::restart},
        {3, op::mark, "new", "c3"},
        {3, op::start, "", "cut whole"},
        {4, op::succeed, "cut"},
        {4, op::start, "", "new whole"},
        {5, op::succeed, "new"},
        {5, op::start, "", "bad whole"},
        {6, op::succeed, "bad", "", "", "c3 |"}}},
      {"an unscannable request is dropped; a mark since it started is not",
       1,
       {{0, op::mark, "a", "c1", "/A"},
        {0, op::start, "", "a /A"},
        {1, op::unscannable, "a", "", "", "c1 |"},
        {2, op::mark, "a", "c2", "/B"},
        {2, op::start, "", "a /B"},
        {3, op::mark, "a", "c3", "/C"},
        {4, op::unscannable, "a", "", "", "c3 | a:/C:0"},
        {4, op::start, "", "a /C"}}},
      {"at the journal's end a failure is not retried but stays owed",
       1,
       {{0, op::mark, "a", "c1"},
        {0, op::start, "", "a whole"},
        {1, op::fail, "a", "", "", "c1 | a:whole:1"},
        {2, op::drain},
        {2, op::start, "", "a whole"},
        {3, op::fail, "a", "", "", "c1 | a:whole:2"},
        {3, op::done, "", "yes"},
        {3, op::restart, "", "", "", "c1 | a:whole:2"},
        {3, op::done, "", "no"},
        {3, op::start, "", "a whole"}}},
      {"a cut-short scan by the timeout is retried like a failure, without counting one",
       1,
       {{0, op::mark, "a", "c1"},
        {0, op::start, "", "a whole"},
        {5, op::cutShort, "a", "", "", "c1 | a:whole:0"},
        {1005, op::advance},
        {1005, op::start, "", "a whole"},
        {1006, op::succeed, "a", "", "", "c1 |"}}},
      {"a settle for a target with no running scan changes nothing",
       1,
       {{0, op::succeed, "x", "", "", " |"},
        {0, op::mark, "a", "c1"},
        {0, op::fail, "a", "", "", "c1 | a:whole:0"},
        {0, op::start, "", "a whole"}}},
      // The names below are longer than a string holds in itself, so that
      // a view of a name the ledger did not keep would read freed memory.
      {"a name forgotten and seen again starts afresh",
       1,
       {{0, op::mark, "someone.with.a.long.name", "c1", "/Docs"},
        {0, op::start, "", "someone.with.a.long.name /Docs"},
        {1, op::fail, "someone.with.a.long.name", "", "", "c1 | someone.with.a.long.name:/Docs:1"},
        {1001, op::advance},
        {1001, op::start, "", "someone.with.a.long.name /Docs"},
        // Dropped with its failure counted: nothing is owed, it is forgotten.
        {1002, op::unscannable, "someone.with.a.long.name", "", "", "c1 |"},
        {1002, op::done, "", "yes"},
        {1003, op::mark, "someone.with.a.long.name", "c2", "/Other", "c2 | someone.with.a.long.name:/Other:0"},
        {1003, op::mark, "another.rather.long.name", "c3", "whole"},
        // A first attempt again, not a retry: it goes before nothing else.
        {1003, op::start, "", "someone.with.a.long.name /Other"},
        {1004, op::succeed, "someone.with.a.long.name", "", "", "c3 | another.rather.long.name:whole:0"},
        {1004, op::start, "", "another.rather.long.name whole"},
        {1005, op::succeed, "another.rather.long.name", "", "", "c3 |"},
        {1005, op::done, "", "yes"}}},
      {"a scan settled while another mark arrives keeps the mark for its next scan",
       1,
       {{0, op::mark, "someone.with.a.long.name", "c1", "/Docs"},
        {0, op::start, "", "someone.with.a.long.name /Docs"},
        {100, op::mark, "someone.with.a.long.name", "c2", "/Other"},
        // Marked just before the end: the next scan waits for a quiet moment.
        {100, op::succeed, "someone.with.a.long.name", "", "", "c2 | someone.with.a.long.name:/Other:0"},
        {100, op::start, "", ""},
        {300, op::mark, "someone.with.a.long.name", "c3", "/Third"},
        {800, op::advance},
        {800, op::start, "", "someone.with.a.long.name F"},
        {900, op::mark, "someone.with.a.long.name", "c4", "/Docs"},
        // A failure folds the mark that came meanwhile into its retry.
        {901, op::fail, "someone.with.a.long.name", "", "", "c4 | someone.with.a.long.name:F:1"},
        {1901, op::advance},
        {1901, op::start, "", "someone.with.a.long.name F"},
        {1902, op::succeed, "someone.with.a.long.name", "", "", "c4 |"},
        {1902, op::done, "", "yes"}}},
      {"names restored, widened and cut short stay the ledger's own",
       2,
       {{0, op::mark, "someone.with.a.long.name", "c1", "/A/B~"},
        {0, op::mark, "another.rather.long.name", "c2", "/Docs"},
        {0, op::start, "", "someone.with.a.long.name /A/B~"},
        {0, op::start, "", "another.rather.long.name /Docs"},
        {1, op::widen, "someone.with.a.long.name", "", "/A"},
        {1, op::fail, "another.rather.long.name", "", "",
         "c2 | another.rather.long.name:/Docs:1 someone.with.a.long.name:/A:0"},
        {1, op::start, "", "someone.with.a.long.name /A"},
        {2, op::stop, "", "", "", "c2 | another.rather.long.name:/Docs:1 someone.with.a.long.name:/A:0"},
        {3, op::restart},
        {3, op::start, "", "someone.with.a.long.name /A"},
        {3, op::start, "", "another.rather.long.name /Docs"},
        {4, op::succeed, "someone.with.a.long.name", "", "", "c2 | another.rather.long.name:/Docs:1"},
        {4, op::succeed, "another.rather.long.name", "", "", "c2 |"},
        {4, op::done, "", "yes"}}},
  };
  return table;
}

class ScanLedgerTable : public testing::TestWithParam<ledgerCase> {};

// Overwrites `name`'s bytes in a way the compiler cannot leave out as a
// store to a string about to be destroyed.
void scrub(std::string& name) {
  name.assign(name.size(), '#');
  asm volatile("" : : "r"(name.data()) : "memory");
}

// Hands `call` the name `target` in a string of its own that is overwritten
// and freed as soon as the call returns, as the loop's names are: whatever
// the ledger (or the schedule inside it) keeps of a name must be its own.
template <class Call>
void withPassingName(const std::string& target, Call call) {
  std::string passing = target;
  call(static_cast<const std::string&>(passing));
  scrub(passing);
}

TEST_P(ScanLedgerTable, Steps) {
  const ledgerCase& c = GetParam();
  scanSettings settings;
  settings.concurrency = c.concurrency;
  auto now = scanLedger::clock::time_point{} + 24h;
  const auto origin = now;
  auto clock = [&now] { return now; };
  auto ledger = std::make_unique<scanLedger>(settings, clock);
  // The last entry read.
  std::string lastRead;
  int index = 0;
  for (const step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " at " + std::to_string(s.ms) + " ms");
    now = origin + std::chrono::milliseconds(s.ms);
    switch (s.what) {
      case op::read:
        lastRead = s.arg;
        break;
      case op::mark:
        lastRead = s.arg;
        withPassingName(s.target, [&](const std::string& name) {
          ledger->mark(name, scanRequest{scopeOf(s.target, s.scope), {}});
        });
        break;
      case op::start: {
        auto scan = ledger->startNext();
        EXPECT_EQ(scan ? scan->name + " " + textOf(scan->name, scan->request.scope) : "", s.arg);
        break;
      }
      case op::succeed:
        withPassingName(s.target, [&](const std::string& name) { ledger->settle(name, scanOutcome::succeeded); });
        break;
      case op::fail:
        withPassingName(s.target, [&](const std::string& name) { ledger->settle(name, scanOutcome::failed); });
        break;
      case op::cutShort:
        withPassingName(s.target, [&](const std::string& name) { ledger->settle(name, scanOutcome::cutShort); });
        break;
      case op::unscannable:
        withPassingName(s.target, [&](const std::string& name) { ledger->settle(name, scanOutcome::unscannable); });
        break;
      case op::widen:
        withPassingName(s.target, [&](const std::string& name) {
          ledger->settle(name, scanOutcome::widened, scopeOf(s.target, s.scope));
        });
        break;
      case op::gap: {
        std::vector<std::string> names;
        for (std::size_t at = 0; at < s.arg.size();) {
          std::size_t end = s.arg.find(' ', at);
          if (end == std::string::npos) end = s.arg.size();
          names.push_back(s.arg.substr(at, end - at));
          at = end + 1;
        }
        ledger->oweGapScans(names);
        break;
      }
      case op::reconcile:
        ledger->gapScansStarted();
        break;
      case op::stop:
        ledger->stop();
        break;
      case op::drain:
        ledger->drain();
        break;
      case op::advance:
        ledger->advance();
        break;
      case op::done:
        EXPECT_EQ(ledger->isDone() ? "yes" : "no", s.arg);
        break;
      case op::restart: {
        // What a restart finds: the file's bytes, read back (with a real
        // cursor in place of the test's short names).
        journalState state = ledger->savedState(lastRead);
        state.position = "s=c0c6b291db88438c9bb2cadaadbb6338;i=1f;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
        auto saved = parseJournalState(formatJournalState(state));
        ASSERT_TRUE(saved);
        ledger = std::make_unique<scanLedger>(settings, clock);
        ledger->restore(saved->pending);
        // The names read from the file go with it (see withPassingName).
        for (auto& scan : saved->pending) scrub(scan.target);
        break;
      }
    }
    if (!s.saved.empty()) {
      EXPECT_EQ(textOf(ledger->savedState(lastRead)), s.saved);
    }
  }
}

// A request of the whole target is held without a scanRequest of its own
// only while it asks for nothing else: renames folded into it, before or
// after, still reach the scan.
TEST(ScanLedger, AWholeTargetRequestKeepsItsRenames) {
  scanSettings settings;
  settings.concurrency = 1;
  auto now = scanLedger::clock::time_point{} + 24h;
  scanLedger ledger(settings, [&now] { return now; });
  const std::string alice = "alice";
  const scanRequest whole{scanScope::wholeTarget(), {}};
  scanRequest renamed{scanScope::wholeTarget(), {{"a.txt", "b.txt"}}};
  renamed.renamesOnly = true;
  ledger.mark(alice, whole);
  ledger.mark(alice, renamed);
  ledger.mark(alice, whole);
  auto scan = ledger.startNext();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->request.scope.isWholeTarget());
  EXPECT_EQ(scan->request.renames, (std::vector<companionRename>{{"a.txt", "b.txt"}}));
  EXPECT_FALSE(scan->request.renamesOnly) << "marks that were no rename came too";

  // A failure folds the scan's renames back, before those that came meanwhile.
  ledger.mark(alice, scanRequest{scanScope::wholeTarget(), {{"c.txt", "d.txt"}}});
  ledger.settle(alice, scanOutcome::failed);
  now += 2s;
  ledger.advance();
  scan = ledger.startNext();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->request.renames, (std::vector<companionRename>{{"a.txt", "b.txt"}, {"c.txt", "d.txt"}}));
}

INSTANTIATE_TEST_SUITE_P(ScanLedger, ScanLedgerTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ledgerCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "covered, and" becomes "covered__and". The cast
                           // to unsigned char is needed because isalnum is undefined for negative
                           // values.
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
