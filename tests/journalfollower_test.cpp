// The follower commands are checked twice: as the words /bin/sh gives
// journalctl, and by what the real journalctl then reads from a journal that
// systemd-journal-remote writes, across vacuuming, reboots and machines.

#include "journalfollower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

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
      {"default", DEFAULT_JOURNAL_UNITS, "journalctl -u smbd --since now -f"},
      {"two units", "smbd samba-ad-dc", "journalctl -u smbd -u samba-ad-dc --since now -f"},
      {"runs of spaces", "  smbd   samba-ad-dc ", "journalctl -u smbd -u samba-ad-dc --since now -f"},
      {"full unit names", "smbd.service getty@tty1.service",
       "journalctl -u smbd.service -u getty@tty1.service --since now -f"},
      {"shell characters are quoted", "a;b $(x) it's",
       "journalctl -u 'a;b' -u '$(x)' -u 'it'\\''s' --since now -f"},
      {"a backslash is quoted", "x\\x2dy", "journalctl -u 'x\\x2dy' --since now -f"},
      {"a tab is part of a name", "a\tb", "journalctl -u 'a\tb' --since now -f"},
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
                                            "journalctl -u smbd --since now -f"},
        {"NEXTCLOUD_CONTAINER_NAME=web\nJOURNAL_UNITS=samba-ad-dc\n",
         "journalctl -u samba-ad-dc --since now -f"}}) {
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
    std::optional<std::string> position;
    std::string machineId;
    std::string command;
    Argv argv;
  } cases[] = {
      {{"smbd"},
       std::nullopt,
       MACHINE,
       "journalctl -u smbd -o export --since now -f",
       {"journalctl", "-u", "smbd", "-o", "export", "--since", "now", "-f"}},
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
       std::nullopt,
       "",
       "journalctl -u 'a b' -u 'x'\\'';reboot;'\\''' -o export --since now -f",
       {"journalctl", "-u", "a b", "-u", "x';reboot;'", "-o", "export", "--since", "now", "-f"}},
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
  std::string follower(const std::optional<std::string>& position) {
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
// it; without any entry, it starts at "now" and reads only what comes.
TEST_F(RealJournalFollower, AFirstStartBeginsAfterTheNewestEntry) {
  RealJournalFile file(dir_.path().string());
  file.add("u|ip|pc|older");
  file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  file.close();
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.path().string());
  ASSERT_EQ(all.entries.size(), 1u);

  const std::string tail = "exec /usr/bin/journalctl --directory=" + dir_.path().string() +
                           journalTailCommand({"smbd"}, machine_).substr(std::string("journalctl").size());
  EXPECT_EQ(readJournalTail(tail), all.entries[0].cursor);
  EXPECT_EQ(readJournalTail("exec /usr/bin/journalctl --directory=" + dir_.path().string() +
                            " -u nothing.service -o export -n 1"),
            std::nullopt);
  EXPECT_EQ(readJournalTail("exit 1"), std::nullopt);
}

TEST_F(RealJournalFollower, WithoutAPositionOnlyNewEntriesAreRead) {
  RealJournalFile file(dir_.path().string());
  file.add("u|ip|pc|older");
  // The older entry is in the file before the follower starts, and the
  // newer one is added once the follower reads.
  ASSERT_TRUE(waitForJournalEntries(dir_.path().string(), 1));
  std::thread writer([&] {
    if (waitForJournalReader(dir_.path().string())) file.add("u|ip|pc|newer");
  });
  journalRun run = runJournalctl(follower(std::nullopt), dir_.path().string(), 1);
  writer.join();
  EXPECT_EQ(messages(run), std::vector<std::string>{"u|ip|pc|newer"}) << run.stderrText;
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
  writeFile(dir_.file("position"), CURSOR + "\n");
  CapturedFd err(2);
  journalFollowerStart start = planJournalFollower(dir_.file("position"), {"smbd"});
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(start.command, follower(CURSOR));
  EXPECT_EQ(start.startPosition, CURSOR);
  EXPECT_EQ(start.onFile, CURSOR);
}

TEST_F(PlannedStart, AFirstStartTakesTheNewestEntryAndAnEmptyJournalNow) {
  {
    RealJournalFile file(dir_.file("journal"));
    file.add("u|ip|pc|older");
    file.add("u|ip|pc|newest");
    file.add(journalFields{"u|ip|pc|other-unit", "other.service", "", ""});
  }
  const journalRun all = runJournalctl("journalctl -u smbd -o export", dir_.file("journal"));
  ASSERT_EQ(all.entries.size(), 2u);
  journalFollowerStart start = planJournalFollower(dir_.file("none"), {"smbd"});
  EXPECT_EQ(start.startPosition, all.entries[1].cursor);
  EXPECT_EQ(start.command, follower(all.entries[1].cursor));
  EXPECT_EQ(start.onFile, "");

  // A garbage file is reported, and then treated as a first start.
  writeFile(dir_.file("garbage"), "garbage");
  CapturedFd err(2);
  start = planJournalFollower(dir_.file("garbage"), {"smbd"});
  EXPECT_NE(err.release().find("State file holds no journal position"), std::string::npos);
  EXPECT_EQ(start.startPosition, all.entries[1].cursor);

  start = planJournalFollower(dir_.file("none"), {"nothing.service"});
  EXPECT_EQ(start.command, "journalctl -u nothing.service -o export --since now -f");
  EXPECT_EQ(start.startPosition, "");
  EXPECT_EQ(start.onFile, "");
}

}  // namespace
