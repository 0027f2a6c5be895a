/*
 * Tests the two readers of audit lines: one finds only the target's field, the other turns a whole
 * line into an operation with its paths and their roles. The target reader is held against a table
 * and then against a slower splitting reference on short strings over a small alphabet. The line
 * reader's result is flattened to text by describe(), so that a case is just a pair of strings;
 * its cases come from a fixture of logged lines and from hand-made edge cases.
 */
#include "auditline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "splitstring.h"

namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> target;
};

TEST(JournalLine, TargetIsTheFourthField) {
  // One final newline is dropped and a NUL ends the line. An empty fourth field counts only when a
  // bar follows it: "||||" names the empty target, "|||" names none. The two cases with a NUL pass
  // their length (15 and 13), because a string built from the bare literal would stop at the NUL.
  const LineCase cases[] = {
      {"a|b|c|alice|x\n", "alice"},
      {"a|b|c|bob\n", "bob"},
      {"a|b|c|bob", "bob"},
      {"a|b|c|bob\r\n", "bob\r"},
      {"a|b|c|bob\n\n", "bob\n"},
      {"a|b|c||x\n", ""},
      {"Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|__groupfolders/4|pwrite_send|ok|/srv/x\n",
       "__groupfolders/4"},
      {"no bar at all\n", std::nullopt},
      {"a|b|c\n", std::nullopt},
      {"a|b|c|\n", std::nullopt},
      {"|\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {std::string("a|b|c|al\0ice|x\n", 15), "al"},
      {std::string("a|b\0|c|alice\n", 13), std::nullopt},
      {"a|b|c|d|e|f|g|h\n", "d"},
      {"a|b|c|d|\n", "d"},
      {"||||\n", ""},
      {"|||\n", std::nullopt},
      {"|||x", "x"},
      {"a|b|c|\n\n", "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targetFromJournalLine(c.line), c.target) << testing::PrintToString(c.line);
}

// The target is defined as field 3 of splitString's fields; the watcher
// finds it without splitting the whole line. Compare the two on every string
// of up to eight characters from an alphabet that holds every byte that
// matters to either.
std::optional<std::string> targetBySplitting(std::string_view line) {
  // The NUL cut comes before the newline is dropped: "a|b|c|d\n\0x" becomes "a|b|c|d\n" and then
  // gives "d". The other way round, the newline would not be last and would stay in the target.
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find('|') == std::string_view::npos) return std::nullopt;
  auto fields = splitString(line, '|');
  // For "a|b|c|" the table above expects no target, so the two readers agree only if splitString
  // yields three fields there, without an empty fourth.
  if (fields.size() < 4) return std::nullopt;
  return fields[3];
}

TEST(JournalLine, AgreesWithSplittingTheWholeLine) {
  const char alphabet[] = {'a', '|', '\n', '\0', '\r'};
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 8; ++length) {
    std::vector<std::size_t> digits(length, 0);
    for (;;) {
      std::string line;
      for (std::size_t d : digits) line += alphabet[d];
      ASSERT_EQ(targetFromJournalLine(line), targetBySplitting(line)) << testing::PrintToString(line);
      ++checked;
      // Counts up in base 5 with the lowest digit first: from {4, 4, 0} both fours wrap to 0 and
      // the third digit becomes 1. When every digit has wrapped, i reaches length and this length
      // is done; for length 0 that happens right after the empty string.
      std::size_t i = 0;
      while (i < length && ++digits[i] == sizeof alphabet) digits[i++] = 0;
      if (i == length) break;
    }
  }
  EXPECT_EQ(checked, 488281u);  // 5^0 + 5^1 + ... + 5^8
}

// --- The operation table -----------------------------------------------------

std::vector<std::string> fixtureLines() {
  // A fixture that cannot be opened gives an empty list here, which the caller's minimum of 50
  // lines turns into a failure.
  std::ifstream in(QUILLMERE_FIXTURES_DIR "/smbd-4.17-audit-lines.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

std::string roleName(pathRole role) {
  switch (role) {
    case pathRole::changed:
      return "changed";
    case pathRole::created:
      return "created";
    case pathRole::newTree:
      return "new tree";
    case pathRole::removed:
      return "removed";
    default:
      return "unchanged";
  }
}

// One reading in one printable line: "reads", "unknown", or each path with
// its role.
std::string describe(const auditLineReading& reading) {
  if (reading.what == auditLineReading::kind::readsOnly) return "reads";
  if (reading.what == auditLineReading::kind::unknown) return "unknown";
  std::string text = "change";
  for (std::size_t i = 0; i < reading.pathCount; ++i)
    text += " " + roleName(reading.paths[i].role) + " " + std::string(reading.paths[i].path);
  return text;
}

const std::string F = "/srv/nextcloud/data/alice/files";

// Every line that a real smbd wrote is read by the table, and each path
// comes out whole, in its role.
TEST(AuditLine, ReadsEveryOperationThatARealSmbdLogged) {
  const std::map<std::string, std::string> changes = {
      {"create_file|ok|0x12019f|file|overwrite_if|", "change created " + F + "/D/a.txt"},
      {"create_file|ok|0x80|dir|create|", "change new tree " + F + "/A"},
      {"create_file|ok|0x110180|file|create|", "change created " + F + "/D/s.txt"},
      {"fntimes|", "change changed " + F + "/D/a.txt"},
      {"fset_dos_attributes|", "change changed " + F + "/D"},
      {"fsetxattr|", "change changed " + F + "/D"},
      {"ftruncate|", "change changed " + F + "/A/x.bin"},
      {"linkat|", "change unchanged " + F + "/D/b.txt created " + F + "/D/c.txt"},
      {"mkdirat|", "change new tree " + F + "/D"},
      {"openat|ok|w|", "change created " + F + "/D/a.txt"},
      {"pwrite_recv|", "change changed " + F + "/D/a.txt"},
      {"pwrite_send|", "change changed " + F + "/D/a.txt"},
      {"renameat|", "change removed " + F + "/D/a.txt new tree " + F + "/D/b.txt"},
      {"unlinkat|", "change removed " + F + "/D/s.txt"},
  };
  const auto lines = fixtureLines();
  ASSERT_GE(lines.size(), 50u);
  std::size_t changesSeen = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Fields 0 to 3 are the prefix up to the target, so field 4 is the operation. at() throws on a
    // shorter line, which fails the test instead of reading past the end.
    const std::string operation = splitString(line, '|').at(4);
    EXPECT_TRUE(isAuditOperationName(operation));
    // Searching with a bar on both sides finds the whole field; the + 1 then skips the leading
    // bar. "u|ip|pc|alice|mkdirat|ok|/p" leaves "mkdirat|ok|/p", the form in which the keys of
    // `changes` are written.
    const std::string afterPrefix = line.substr(line.find("|" + operation + "|") + 1);
    std::string expected = "reads";
    std::size_t longest = 0;
    for (const auto& [start, reading] : changes) {
      // The longest matching key wins, so a more specific key can be added beside a general one. A
      // line without a match keeps "reads".
      if (afterPrefix.starts_with(start) && start.size() > longest) {
        expected = reading;
        longest = start.size();
      }
    }
    // fsctl is a change whose fields the table does not read by position.
    if (operation == "fsctl") expected = "unknown";
    if (expected != "reads" && expected != "unknown") ++changesSeen;
    EXPECT_EQ(describe(readAuditLine(line)), expected);
  }
  // This counts lines, not distinct entries: a second fixture line for the same change pushes the
  // total over, and an entry without a line leaves it short.
  EXPECT_EQ(changesSeen, changes.size()) << "every change has its line in the fixture";
}

TEST(AuditLine, CreateFileChangesNothingWhenItOnlyOpens) {
  // The disposition field decides, not the access mask: "open" can only open what exists, while
  // the others may create or replace. "open_if" therefore counts as a creation even though the
  // file may have been there. A directory becomes a new tree, a file is only created. The path is
  // the last field, so a bar in it does no harm.
  const std::pair<std::string, std::string> cases[] = {
      {"create_file|ok|0x81|dir|open|" + F, "reads"},
      {"create_file|ok|0x10000|file|open|" + F + "/a", "reads"},  // a delete on close: unlinkat follows
      {"create_file|fail (No such file or directory)|0x10000|file|open|" + F + "/a", "reads"},
      {"create_file|ok|0x12019f|file|open_if|" + F + "/a", "change created " + F + "/a"},
      {"create_file|ok|0x12019f|file|overwrite|" + F + "/a", "change created " + F + "/a"},
      {"create_file|ok|0x12019f|file|supersede|" + F + "/a", "change created " + F + "/a"},
      {"create_file|ok|0x80|dir|open_if|" + F + "/D", "change new tree " + F + "/D"},
      {"create_file|ok|0x81|dir|open|" + F + "/a|b", "reads"},
      {"create_file|ok|0x80|dir|create|" + F + "/a|b", "change new tree " + F + "/a|b"},
      {"create_file|ok|0x80|dir|" + F + "/a", "unknown"},  // a field short
      {"create_file|maybe|0x80|dir|create|" + F + "/a", "unknown"},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(describe(readAuditLine("alice|127.0.0.1|pc|alice|" + fields + "\n")), expected);
  }
}

TEST(AuditLine, APathWithABarIsWhatLiesBetweenTheFixedFields) {
  // A bar is resolved only where the number of fields around the path is fixed. For fntimes the
  // last four fields are times, so "/a|b|t1|t2|t3|t4" leaves "/a|b", whereas "/a|t1|t2|t3" leaves
  // nothing for the path and is unknown. With two paths, as in renameat, an extra bar could belong
  // to either.
  const std::pair<std::string, std::string> cases[] = {
      {"pwrite_send|ok|" + F + "/a|b", "change changed " + F + "/a|b"},
      {"pwrite_send|ok|" + F + "/||", "change changed " + F + "/||"},
      {"fntimes|ok|" + F + "/a|b|t1|t2|t3|t4", "change changed " + F + "/a|b"},
      {"fntimes|ok|" + F + "/a|t1|t2|t3", "unknown"},
      {"fsetxattr|ok|" + F + "/a|b|user.DOSATTRIB", "unknown"},  // the attribute's name is free text
      {"symlinkat|ok|x|y|" + F + "/l", "unknown"},  // text and path cannot be told apart
      {"renameat|ok|" + F + "/a|b|" + F + "/c", "unknown"},
      {"renameat|ok|" + F + "/a", "unknown"},
      {"symlinkat|ok|../t|" + F + "/l", "change new tree " + F + "/l"},
      {"unknown_operation|ok|" + F + "/a", "unknown"},
      {"fchflags|ok|" + F + "/a", "unknown"},
      {"pwrite_send", "unknown"},
      {"close|ok|" + F + "/a|b|c", "reads"},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(describe(readAuditLine("alice|127.0.0.1|pc|alice|" + fields)), expected);
  }
  // The line as journalctl prints it: a syslog prefix, a newline, a NUL.
  EXPECT_EQ(describe(readAuditLine("Dec 24 21:39:11 host smbd_audit[1]: alice|127.0.0.1|pc|alice|unlinkat|ok|" + F +
                                   "/a\n")),
            "change removed " + F + "/a");
  // Without the cut at the NUL, the trailing "|x" would be taken as part of the path, since
  // unlinkat's path runs to the end of the line.
  EXPECT_EQ(describe(readAuditLine("alice|127.0.0.1|pc|alice|unlinkat|ok|" + F + "/a" + std::string(1, '\0') + "|x")),
            "change removed " + F + "/a");
}

TEST(AuditLine, OperationNamesAreSambasOwn) {
  for (const char* name : {"create_file", "pwrite_send", "pwrite_recv", "mkdirat", "renameat", "unlinkat", "fntimes",
                           "ftruncate", "linkat", "symlinkat", "close", "connect", "stat", "lock", "freaddir_attr"})
    EXPECT_TRUE(isAuditOperationName(name)) << name;
  // The whole name must match exactly, case and spaces included: "ntimes" is refused although
  // "fntimes" is known. A user name or group folder key must not pass for an operation either.
  for (const char* name : {"alice", "", "ok", "Create_file", "create_file ", "open", "ntimes", "__groupfolders/1"})
    EXPECT_FALSE(isAuditOperationName(name)) << name;
}

}  // namespace

