/*
 * Checks how a value that names systemd units becomes the journalctl command that follows them.
 * journalUnitNames() splits the value, and journalFollowerCommand() builds the command from such a
 * value or from a loaded configuration. A value without a name ends the process while the
 * configuration loads.
 */
#include "journalunits.h"

#include <gtest/gtest.h>

#include <memory>

#include "testsupport.h"

namespace {

struct FollowerCase {
  std::string name;
  std::string units;
  std::string command;
};

// Only spaces separate names, so a tab stays inside one and gets quoted. In "it's" the single
// quote closes the quoting, is written as \' and opens it again, which gives 'it'\''s'.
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
    TempDir dir;
    writeFile(dir.file("quillmere.config"), content);
    // Loading the configuration prints to standard output; the capture keeps that out of the
    // test's own output.
    testing::internal::CaptureStdout();
    configfilemanager config(dir.file("quillmere.config"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(journalFollowerCommand(config), command);
  }
}

TEST(JournalFollowerDeathTest, AValueWithoutAUnitFailsTheStart) {
  TempDir dir;
  writeFile(dir.file("quillmere.config"), "NEXTCLOUD_CONTAINER_NAME=web\nJOURNAL_UNITS=  \n");
  // The constructor itself must exit, before a command is built. The anchored pattern allows this
  // one line on standard error and no other.
  EXPECT_EXIT(configfilemanager{dir.file("quillmere.config")}, testing::ExitedWithCode(1),
              "^No journal unit in JOURNAL_UNITS\n$");
}

}  // namespace
