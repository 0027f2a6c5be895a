// The follower commands are checked twice: as the words /bin/sh gives
// journalctl, and by what the real journalctl then reads from a journal that
// systemd-journal-remote writes, across vacuuming, reboots and machines.

#include "journalfollower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "auditline.h"
#include "fuzzsupport.h"
#include "journalposition.h"
#include "realjournal.h"
#include "shellwords.h"
#include "testsupport.h"

namespace {

struct FollowerCase {
  std::string name;
  std::string units;
  std::string command;
};

TEST(JournalFollower, EachUnitBecomesOneOption) {
  const FollowerCase cases[] = {
      {"default", DEFAULT_JOURNAL_UNITS, "journalctl -u smbd --since now -f --all"},
      {"two units", "smbd samba-ad-dc", "journalctl -u smbd -u samba-ad-dc --since now -f --all"},
      {"runs of spaces", "  smbd   samba-ad-dc ", "journalctl -u smbd -u samba-ad-dc --since now -f --all"},
      {"full unit names", "smbd.service getty@tty1.service",
       "journalctl -u smbd.service -u getty@tty1.service --since now -f --all"},
      {"shell characters are quoted", "a;b $(x) it's",
       "journalctl -u 'a;b' -u '$(x)' -u 'it'\\''s' --since now -f --all"},
      {"a backslash is quoted", "x\\x2dy", "journalctl -u 'x\\x2dy' --since now -f --all"},
      {"a tab is part of a name", "a\tb", "journalctl -u 'a\tb' --since now -f --all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journalFollowerCommand(c.units), c.command);
  }
}

TEST(JournalFollower, NoNameInTheValue) {
  for (std::string units : {"", " ", "   "})
    EXPECT_TRUE(journalUnitNames(units).empty()) << '"' << units << '"';
}

TEST(JournalFollower, ComesFromTheConfigurationOrTheDefault) {
  for (const auto& [content, command] :
       {std::pair<std::string, std::string>{"NEXTCLOUD_CONTAINER_NAME=web\n",
                                            "journalctl -u smbd --since now -f --all"},
        {"NEXTCLOUD_CONTAINER_NAME=web\nJOURNAL_UNITS=samba-ad-dc\n",
         "journalctl -u samba-ad-dc --since now -f --all"}}) {
    EXPECT_EQ(journalFollowerCommand(configfilemanager(content)), command);
  }
}

TEST(JournalFollower, AValueWithoutAUnitIsAnError) {
  for (const auto& [content, errors] :
       {std::pair<std::string, std::vector<std::string>>{"JOURNAL_UNITS=  \n", {"No journal unit in JOURNAL_UNITS"}},
        {"JOURNAL_UNITS=\n", {"No journal unit in JOURNAL_UNITS"}},
        {"JOURNAL_UNITS=smbd nmbd\n", {}},
        {"", {}}}) {
    configProblems problems;
    checkJournalUnits(configfilemanager(content), problems);
    EXPECT_EQ(problems.errors, errors) << content;
  }
}

using Argv = std::vector<std::string>;

const std::string CURSOR =
    "s=c0c6b291db88438c9bb2cadaadbb6338;i=1f;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=663325a2c3324;"
    "x=530e6be2f44441f4";
const std::string MACHINE = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST(JournalFollowerCommand, TheWordsJournalctlGets) {
  struct {
    std::vector<std::string> units;
    std::string position;
    std::string machineId;
    std::string command;
    Argv argv;
  } cases[] = {
      {{"smbd"},
       std::string(JOURNAL_HEAD),
       MACHINE,
       "journalctl -u smbd -o export --merge _MACHINE_ID=" + MACHINE + " -n all -f",
       {"journalctl", "-u", "smbd", "-o", "export", "--merge", "_MACHINE_ID=" + MACHINE, "-n", "all", "-f"}},
      {{"smbd"},
       CURSOR,
       MACHINE,
       "journalctl -u smbd -o export --merge _MACHINE_ID=" + MACHINE + " -n all --cursor='" + CURSOR + "' -f",
       {"journalctl", "-u", "smbd", "-o", "export", "--merge", "_MACHINE_ID=" + MACHINE, "-n", "all",
        "--cursor=" + CURSOR, "-f"}},
      {{"smbd", "samba-ad-dc.service"},
       CURSOR,
       "",
       "journalctl -u smbd -u samba-ad-dc.service -o export --merge -n all --cursor='" + CURSOR + "' -f",
       {"journalctl", "-u", "smbd", "-u", "samba-ad-dc.service", "-o", "export", "--merge", "-n", "all",
        "--cursor=" + CURSOR, "-f"}},
      {{"a b", "x';reboot;'"},
       std::string(JOURNAL_HEAD),
       "",
       "journalctl -u 'a b' -u 'x'\\'';reboot;'\\''' -o export --merge -n all -f",
       {"journalctl", "-u", "a b", "-u", "x';reboot;'", "-o", "export", "--merge", "-n", "all", "-f"}},
  };
  for (const auto& c : cases) {
    const std::string command = journalExportFollowerCommand(c.units, c.position, c.machineId);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(decodeShellWords(command), c.argv) << command;
  }
  EXPECT_EQ(journalTailCommand({"smbd"}, MACHINE),
            "journalctl -u smbd -o export --merge _MACHINE_ID=" + MACHINE + " -n 1");
}

TEST(JournalFollowerCommand, MachineIdIsThirtyTwoHexDigits) {
  TempDir dir;
  struct {
    std::string content;
    std::optional<std::string> id;
  } cases[] = {
      {MACHINE + "\n", MACHINE},
      {MACHINE, MACHINE},
      {"", std::nullopt},
      {"uninitialized\n", std::nullopt},
      {MACHINE + "0\n", std::nullopt},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", std::nullopt},
      {MACHINE + "\nx", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(dir.file("machine-id"), c.content);
    EXPECT_EQ(readMachineId(dir.file("machine-id")), c.id) << c.content;
  }
  EXPECT_EQ(readMachineId(dir.file("none")), std::nullopt);
}

class RealJournalFollower : public testing::Test {
 protected:
  void SetUp() override {
    if (access(JOURNAL_REMOTE, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
    machine_ = currentMachineId();
  }
  std::string follower(std::string_view position) {
    return journalExportFollowerCommand({"smbd"}, position, machine_);
  }
  static std::vector<std::string> messages(const journalRun& run) {
    std::vector<std::string> messages;
    for (const auto& entry : run.entries) messages.push_back(entry.message);
    return messages;
  }
  TempDir dir_;
  std::string machine_;
};

// The short follower, on the real journalctl: a message holding a control
// character or bytes that are no UTF-8 comes as its text, never as
// "[N blob data]", so its target is found like any other. smbd accepts such
// names over SMB2 (U+0085 among them).
TEST_F(RealJournalFollower, TheShortFollowerShowsNoMessageAsBlobData) {
  RealJournalFile file(dir_.path().string());
  // The file must be there for journalctl to open it; this entry comes
  // before "now" and is not shown.
  file.add("u|127.0.0.1|pc|before|openat|ok|/srv/before/files/a");
  ASSERT_TRUE(waitForJournalEntries(dir_.path().string(), 1));
  const std::string command = journalFollowerCommand("smbd");
  ASSERT_EQ(command.rfind("journalctl ", 0), 0u);
  journalFollower follower;
  const int fd = follower.start("/usr/bin/journalctl --directory=" + dir_.path().string() +
                                command.substr(std::string_view("journalctl").size()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitForJournalReader(dir_.path().string()));
  const std::vector<std::string> targets = {"alice", "bo" "b", "cÿ" "arl", "dave[1m", "erin"};
  const std::vector<std::string> paths = {"nÂl.txt", "x", "y", "z", "done"};
  for (std::size_t i = 0; i < targets.size(); ++i)
    file.add("u|127.0.0.1|pc|" + targets[i] + "|openat|ok|/srv/" + targets[i] + "/files/" + paths[i]);

  std::string output;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int idleTurns = 0;
  while (output.find("|erin|") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      // journalctl 252 may not wake for the last of a batch of entries until
      // the file changes again, as it always does under a live smbd: a
      // filler entry, left out of what is compared, is that change.
      if (++idleTurns % 10 == 0) file.add("u|127.0.0.1|pc|filler|openat|ok|/srv/filler/files/f");
      continue;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, static_cast<std::size_t>(got));
  }
  follower.stop(SIGTERM);
  close(fd);
  follower.reap();

  EXPECT_EQ(output.find("blob data"), std::string::npos) << output;
  std::vector<std::string> found;
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    if (auto target = targetFromJournalLine(output.substr(start, end - start + 1)); target && *target != "filler")
      found.push_back(*target);
  EXPECT_EQ(found, targets) << output;
  EXPECT_NE(output.find("/srv/alice/files/nÂl.txt"), std::string::npos) << output;
}

// The backlog is read whole (more than the 10 entries that -f shows
// without -n all), starting with the saved entry itself, and only smbd's.
TEST_F(RealJournalFollower, ResumesAtTheSavedEntryAndReadsTheWholeBacklog) {
  RealJournalFile file(dir_.path().string());
  std::vector<std::string> written;
  for (int i = 0; i < 15; ++i) {
    written.push_back("u|ip|pc|user" + std::to_string(i));
    file.add(written.back());
    file.add(journalFields{"u|ip|pc|intruder", "other.service", "", ""});
  }
  file.close();
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.path().string());
  ASSERT_EQ(all.entries.size(), 15u) << all.stderrText;

  const std::string saved = all.entries[2].cursor;
  journalRun run = runJournalctl(follower(saved), dir_.path().string(), 13);
  EXPECT_EQ(messages(run), std::vector<std::string>(written.begin() + 2, written.end())) << run.stderrText;
  journalResume resume(saved);
  EXPECT_TRUE(resume.isSavedEntry(run.entries[0]));
}

// A saved entry that was vacuumed away: journalctl starts at the oldest entry
// left, and that entry is read, not skipped.
TEST_F(RealJournalFollower, AVacuumedPositionGoesOnFromTheOldestEntryLeft) {
  std::string saved;
  {
    RealJournalFile old(dir_.path().string(), "x.journal");
    for (const char* m : {"u|ip|pc|a1", "u|ip|pc|a2", "u|ip|pc|a3"}) old.add(m);
  }
  journalRun before = runJournalctl("journalctl -o export", dir_.path().string());
  ASSERT_EQ(before.entries.size(), 3u);
  saved = before.entries[1].cursor;
  // Archive the file under the name journald gives a rotated one, which
  // --vacuum-files may delete, and go on in a new one.
  const std::string seqnumId = saved.substr(2, 32);
  std::filesystem::rename(dir_.file("x.journal"),
                          dir_.file("x@" + seqnumId + "-0000000000000001-0000000000000001.journal"));
  {
    RealJournalFile next(dir_.path().string(), "y.journal");
    for (const char* m : {"u|ip|pc|b1", "u|ip|pc|b2"}) next.add(m);
  }
  runForOutput("journalctl --directory=" + dir_.path().string() + " --vacuum-files=1 2>&1");
  ASSERT_FALSE(
      std::filesystem::exists(dir_.file("x@" + seqnumId + "-0000000000000001-0000000000000001.journal")));

  journalRun run = runJournalctl(follower(saved), dir_.path().string(), 2);
  EXPECT_EQ(messages(run), (std::vector<std::string>{"u|ip|pc|b1", "u|ip|pc|b2"})) << run.stderrText;
  CapturedFd err(2);
  journalResume resume(saved);
  EXPECT_FALSE(resume.isSavedEntry(run.entries[0]));
  EXPECT_NE(err.release().find("Journal position not found"), std::string::npos);
}

// journalctl -f alone follows only the current boot; what smbd logged after
// the position and before a reboot must be read all the same.
TEST_F(RealJournalFollower, ReadsOnAcrossAReboot) {
  const std::string earlierBoot = "0123456789abcdef0123456789abcdef";
  RealJournalFile file(dir_.path().string());
  for (const char* m : {"u|ip|pc|old1", "u|ip|pc|old2", "u|ip|pc|old3"})
    file.add(journalFields{m, "smbd.service", earlierBoot, ""});
  file.add("u|ip|pc|new1");
  file.close();
  const journalRun all = runJournalctl("journalctl -o export", dir_.path().string());
  ASSERT_EQ(all.entries.size(), 4u);

  journalRun run = runJournalctl(follower(all.entries[0].cursor), dir_.path().string(), 4);
  EXPECT_EQ(messages(run),
            (std::vector<std::string>{"u|ip|pc|old1", "u|ip|pc|old2", "u|ip|pc|old3", "u|ip|pc|new1"}))
      << run.stderrText;
}

// --merge would also read the journals of other machines kept on this host,
// such as containers' smbd: the machine id keeps them out.
TEST_F(RealJournalFollower, ReadsOnlyThisMachinesEntries) {
  RealJournalFile file(dir_.path().string());
  file.add("u|ip|pc|first");
  file.add(journalFields{"u|ip|pc|container", "smbd.service", "", "00112233445566778899aabbccddeeff"});
  file.add("u|ip|pc|last");
  file.close();
  const journalRun all = runJournalctl("journalctl -o export", dir_.path().string());
  ASSERT_EQ(all.entries.size(), 3u);

  journalRun run = runJournalctl(follower(all.entries[0].cursor), dir_.path().string(), 2);
  EXPECT_EQ(messages(run), (std::vector<std::string>{"u|ip|pc|first", "u|ip|pc|last"})) << run.stderrText;
}

// A first start takes the newest entry as its position and does not read
// it. The tail runs as a child of its own, and a failure says why.
TEST_F(RealJournalFollower, AFirstStartBeginsAfterTheNewestEntry) {
  RealJournalFile file(dir_.path().string());
  file.add("u|ip|pc|older");
  file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  file.close();
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.path().string());
  ASSERT_EQ(all.entries.size(), 1u);

  const std::string journalctl = "exec /usr/bin/journalctl --directory=" + dir_.path().string();
  journalTail tail = readJournalTail(
      journalctl + journalTailCommand({"smbd"}, machine_).substr(std::string("journalctl").size()));
  EXPECT_EQ(tail.cursor, all.entries[0].cursor);
  EXPECT_EQ(tail.problem, "");
  tail = readJournalTail(journalctl + " -u nothing.service -o export -n 1");
  EXPECT_EQ(tail.cursor, std::nullopt);
  EXPECT_EQ(tail.problem, "");
  struct {
    std::string command;
    std::string problem;
  } failures[] = {
      {"exit 1", "exited with status 1"},
      {"kill -9 $$", "killed by signal 9"},
      // A cursor printed by a command that then fails is not taken.
      {"printf '__CURSOR=%s\\n\\n' '" + CURSOR + "'; exit 3", "exited with status 3"},
  };
  for (const auto& c : failures) {
    tail = readJournalTail(c.command);
    EXPECT_EQ(tail.cursor, std::nullopt) << c.command;
    EXPECT_EQ(tail.problem, c.problem) << c.command;
  }
}

// From the head, with no position yet: every entry of the units is read,
// from the first one on, across boots and past the 10 that -f shows alone,
// and only this machine's.
TEST_F(RealJournalFollower, FromTheHeadEveryEntryIsRead) {
  const std::string earlierBoot = "0123456789abcdef0123456789abcdef";
  RealJournalFile file(dir_.path().string());
  std::vector<std::string> written;
  file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  written.push_back("u|ip|pc|first");
  file.add(journalFields{written.back(), "smbd.service", earlierBoot, ""});
  file.add(journalFields{"u|ip|pc|container", "smbd.service", "", "00112233445566778899aabbccddeeff"});
  for (int i = 0; i < 12; ++i) {
    written.push_back("u|ip|pc|user" + std::to_string(i));
    file.add(written.back());
  }
  file.close();

  journalRun run = runJournalctl(follower(JOURNAL_HEAD), dir_.path().string(), written.size());
  EXPECT_EQ(messages(run), written) << run.stderrText;
  ASSERT_FALSE(run.entries.empty());
  CapturedFd err(2);
  journalResume resume{std::string(JOURNAL_HEAD)};
  EXPECT_FALSE(resume.isSavedEntry(run.entries[0]));
  EXPECT_EQ(err.release(), "");
}

// Start-up as the service does it: journalctl is found on PATH, here the
// stand-in that runs the real one on the test's journal directory.
class PlannedStart : public RealJournalFollower {
 protected:
  void SetUp() override {
    RealJournalFollower::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directory(dir_.file("bin"));
    std::filesystem::create_directory(dir_.file("journal"));
    std::filesystem::create_symlink(std::string(QUILLMERE_STANDINS_DIR) + "/journalctl-directory",
                                    dir_.file("bin/journalctl"));
    savedPath_ = getenv("PATH");
    setenv("PATH", (dir_.file("bin") + ":" + savedPath_).c_str(), 1);
    setenv("QUILLMERE_JOURNAL_DIR", dir_.file("journal").c_str(), 1);
  }
  void TearDown() override {
    if (!savedPath_.empty()) setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("QUILLMERE_JOURNAL_DIR");
  }
  std::string savedPath_;
};

TEST_F(PlannedStart, ASavedPositionIsWhereTheFollowerStarts) {
  {
    RealJournalFile file(dir_.file("journal"));
    file.add("u|ip|pc|saved");
  }
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.file("journal"));
  ASSERT_EQ(all.entries.size(), 1u);
  for (const std::string& saved : {all.entries[0].cursor, std::string(JOURNAL_HEAD)}) {
    writeFile(dir_.file("position"), saved + "\n");
    CapturedFd err(2);
    journalFollowerStart start = planJournalFollower(dir_.file("position"), {"smbd"});
    EXPECT_EQ(err.release(), "");
    EXPECT_EQ(start.result, journalFollowerStart::outcome::ready);
    EXPECT_EQ(start.command, follower(saved));
    EXPECT_EQ(start.startPosition, saved);
    EXPECT_EQ(start.onFile, saved);
    EXPECT_EQ(readFile(dir_.file("position")), saved + "\n");
  }
}

// A first start writes its position before it returns: the newest entry, or
// the head when the units have none.
TEST_F(PlannedStart, AFirstStartWritesTheNewestEntryOrTheHead) {
  {
    RealJournalFile file(dir_.file("journal"));
    file.add("u|ip|pc|older");
    file.add("u|ip|pc|newest");
    file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  }
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.file("journal"));
  ASSERT_EQ(all.entries.size(), 2u);
  const std::string newest = all.entries[1].cursor;
  struct {
    std::string file;
    std::vector<std::string> units;
    std::string position;
    std::string command;
    std::string stderrText;
  } cases[] = {
      {"none", {"smbd"}, newest, follower(newest), ""},
      {"empty",
       {"nothing.service"},
       std::string(JOURNAL_HEAD),
       "journalctl -u nothing.service -o export --merge _MACHINE_ID=" + machine_ + " -n all -f",
       ""},
  };
  for (const auto& c : cases) {
    CapturedFd err(2);
    journalFollowerStart start = planJournalFollower(dir_.file(c.file), c.units);
    EXPECT_EQ(err.release(), c.stderrText) << c.file;
    EXPECT_EQ(start.result, journalFollowerStart::outcome::ready) << c.file;
    EXPECT_EQ(start.startPosition, c.position) << c.file;
    EXPECT_EQ(start.onFile, c.position) << c.file;
    EXPECT_EQ(start.command, c.command) << c.file;
    EXPECT_EQ(readFile(dir_.file(c.file)), c.position + "\n") << c.file;
    EXPECT_FALSE(std::filesystem::exists(dir_.file(c.file) + ".tmp")) << c.file;
  }
}

// A file that can't be used loses nothing the journal still holds: the
// entries since its last change, less a margin, are read again, each target
// they name is owed a whole scan (in the file at once, too), and the follower
// goes on from the last of them. One line says what happened.
TEST_F(PlannedStart, AnUnusableFileResumesFromItsLastWriteLessAMargin) {
  {
    RealJournalFile file(dir_.file("journal"));
    file.add("u|ip|pc|older");
    file.add("u|ip|pc|newest");
    file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  }
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.file("journal"));
  ASSERT_EQ(all.entries.size(), 2u);
  const std::string newest = all.entries[1].cursor;
  // A cursor of this journal's form and sequence, past its end.
  std::string pastTheEnd = newest;
  const auto setField = [&pastTheEnd](const std::string& key, const std::string& value) {
    const auto start = pastTheEnd.find(";" + key + "=") + key.size() + 2;
    pastTheEnd.replace(start, pastTheEnd.find(';', start) - start, value);
  };
  setField("i", "ffffff");
  setField("t", "fffffffffffff");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  struct {
    std::string name;
    std::string content;
    std::int64_t modified;
    std::string why;
    std::vector<std::string> owed;
  } cases[] = {
      {"garbage", "garbage", now, "no journal position in it", {"older", "newest"}},
      {"empty", "", now, "no journal position in it", {"older", "newest"}},
      {"truncated", newest.substr(0, 20), now, "no journal position in it", {"older", "newest"}},
      {"a cursor past the end", pastTheEnd + "\n", now,
       "the journal holds neither its position nor any entry after it", {"older", "newest"}},
      {"written long after the entries", "garbage", now + 3600, "no journal position in it", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("position");
    writeFile(path, c.content);
    const timespec times[2] = {{c.modified, 0}, {c.modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    CapturedFd err(2);
    journalFollowerStart start = planJournalFollower(path, {"smbd"});
    char from[40];
    const std::time_t since = static_cast<std::time_t>(c.modified - UNUSABLE_STATE_FILE_MARGIN_SECONDS);
    std::tm parts{};
    std::strftime(from, sizeof from, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&since, &parts));
    EXPECT_EQ(err.release(), "State file could not be used (" + c.why + "), reading the journal from " + from +
                                 " (its last write less 60 s): " + std::to_string(c.owed.size()) +
                                 " targets seen there get a whole scan: " + path + "\n");
    // (Two or none here; one says "1 target seen there gets".)
    EXPECT_EQ(start.result, journalFollowerStart::outcome::ready);
    EXPECT_TRUE(start.fileUnusable);
    std::vector<std::string> owed;
    for (const auto& pending : start.pending) {
      owed.push_back(pending.target);
      EXPECT_TRUE(pending.scope.isWholeTarget());
    }
    EXPECT_EQ(owed, c.owed);
    EXPECT_EQ(start.startPosition, newest);
    EXPECT_EQ(start.command, follower(newest));
    std::string file = newest + "\n";
    for (const auto& target : c.owed) file += "pending 0 " + target + " whole\n";
    EXPECT_EQ(readFile(path), file);
  }
}

// A directory in the file's place is named as what it is.
TEST_F(PlannedStart, ADirectoryInTheFilesPlaceIsSaidToBeOne) {
  std::filesystem::create_directory(dir_.file("position"));
  journalFollowerStart start = planJournalFollower(dir_.file("position"), {"smbd"});
  EXPECT_EQ(start.result, journalFollowerStart::outcome::stateFileUnwritable);
  EXPECT_EQ(start.problem, "Cannot start: the state file is a directory, not a file: " + dir_.file("position") +
                               ": remove it, or set STATE_FILE to a file's path");
}

// Nothing is read or run when the file could not be kept, and a journal
// that cannot tell its newest entry leaves the file as it was.
TEST_F(PlannedStart, AStartThatCouldNotKeepItsPlaceDoesNotHappen) {
  journalFollowerStart start = planJournalFollower(dir_.file("missing/position"), {"smbd"});
  EXPECT_EQ(start.result, journalFollowerStart::outcome::stateFileUnwritable);
  EXPECT_EQ(start.problem, "Cannot start: the state file's directory is not writable: " +
                               dir_.file("missing") + ": No such file or directory");
  EXPECT_EQ(start.command, "");

  std::filesystem::remove(dir_.file("bin/journalctl"));
  writeFile(dir_.file("bin/journalctl"), "#!/bin/sh\nexit 4\n");
  std::filesystem::permissions(dir_.file("bin/journalctl"), std::filesystem::perms::owner_all);
  start = planJournalFollower(dir_.file("position"), {"smbd"});
  EXPECT_EQ(start.result, journalFollowerStart::outcome::journalUnreadable);
  EXPECT_EQ(start.problem, "Cannot start: the journal's newest entry could not be read: " +
                               journalTailCommand({"smbd"}, machine_) + ": exited with status 4");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("position")));
}

// The blocked and the ignored signals of "SigBlk:\t<hex>\nSigIgn:\t<hex>\n"
// from /proc/PID/status, less glibc's own two (32 and 33): its posix_spawn
// leaves them ignored, and no program but glibc's threads uses them.
std::pair<std::uint64_t, std::uint64_t> signalSets(const std::string& status) {
  constexpr std::uint64_t glibcInternal = 3ull << 31;
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
  if (std::sscanf(status.c_str(), "SigBlk:\t%" SCNx64 "\nSigIgn:\t%" SCNx64, &blocked, &ignored) != 2)
    return {~0ull, ~0ull};
  return {blocked & ~glibcInternal, ignored & ~glibcInternal};
}

// Whatever the service blocks or ignores reaches neither the tail nor the
// follower.
TEST(FollowerProcess, NoSignalMaskOrIgnoredSignalIsInherited) {
  TempDir dir;
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousInt {};
  struct sigaction previousPipe {};
  sigaction(SIGINT, &ignore, &previousInt);
  sigaction(SIGPIPE, &ignore, &previousPipe);

  const std::string status = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
  const std::string tailProblem = readJournalTail("exec " + status + " >" + dir.file("tail")).problem;
  journalFollower follower;
  int fd = follower.start(status);
  std::string followerStatus;
  char buffer[256];
  for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    followerStatus.append(buffer, static_cast<std::size_t>(got));
  }
  if (fd >= 0) close(fd);
  follower.reap();
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);

  EXPECT_EQ(tailProblem, "");
  EXPECT_EQ(signalSets(readFile(dir.file("tail"))), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(signalSets(followerStatus), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A process that starts a follower and is then SIGKILLed: the follower, a
// long sleep here, is killed by the kernel. This process is made the
// subreaper of both, so that it can wait for the orphaned follower.
TEST(FollowerProcess, AFollowerDoesNotOutliveAKilledService) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    close(report[0]);
    journalFollower follower;
    pid_t followerPid = -1;
    if (follower.start("sleep 1000") >= 0) {
      // The only child of this single-threaded process.
      std::string children = readFile("/proc/self/task/" + std::to_string(getpid()) + "/children");
      followerPid = static_cast<pid_t>(std::stol("0" + children));
      // Reported once it runs sleep: its death signal is set by then, and
      // the service is killed after that (a service killed earlier makes
      // the child end itself before its exec, see childProcess).
      const std::string cmdline = "/proc/" + std::to_string(followerPid) + "/cmdline";
      for (int i = 0; i < 2000 && readFile(cmdline).rfind("sleep", 0) != 0; ++i) usleep(5000);
    }
    if (write(report[1], &followerPid, sizeof followerPid) != sizeof followerPid) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  pid_t followerPid = 0;
  ssize_t got = read(report[0], &followerPid, sizeof followerPid);
  close(report[0]);
  kill(service, SIGKILL);
  int status = 0;
  waitpid(service, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof followerPid));
  ASSERT_GT(followerPid, 0);

  // Handed to this process when the service died; ends by itself only if
  // the kernel killed it.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, followerPid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  const bool endedByItself = poll(&ended, 1, 20000) == 1;
  close(pidfd);
  if (!endedByItself) kill(followerPid, SIGKILL);
  EXPECT_EQ(waitpid(followerPid, &status, 0), followerPid);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(endedByItself) << "the follower outlived the service";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
