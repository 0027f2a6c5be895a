#include "journalexport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auditline.h"
#include "realjournal.h"
#include "testsupport.h"

namespace {

using namespace std::string_literals;

std::string binaryField(const std::string& name, const std::string& value, std::uint64_t size) {
  std::string field = name + "\n";
  for (int i = 0; i < 8; ++i) field += static_cast<char>(size >> (8 * i) & 0xff);
  return field + value + "\n";
}

std::string binaryField(const std::string& name, const std::string& value) {
  return binaryField(name, value, value.size());
}

journalEntry entry(std::string cursor, std::string message, bool damaged = false) {
  return {std::move(cursor), std::move(message), damaged};
}

// Feeds `input` in pieces of `piece` bytes and collects every entry.
std::vector<journalEntry> parse(const std::string& input, std::size_t piece) {
  journalExportReader reader;
  std::vector<journalEntry> entries;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.feed(std::string_view(input).substr(at, piece));
    while (auto next = reader.next()) entries.push_back(std::move(*next));
  }
  return entries;
}

struct ExportCase {
  const char* what;
  std::string input;
  std::vector<journalEntry> entries;
};

TEST(JournalExport, ReadsEntriesByteForByteAndRecoversFromMalformedOnes) {
  const ExportCase cases[] = {
      {"text fields", "__CURSOR=c1\nMESSAGE=u|ip|pc|alice|x\n\n", {entry("c1", "u|ip|pc|alice|x")}},
      {"a binary message with NUL, newlines and bytes that are no UTF-8",
       "__CURSOR=c\n" + binaryField("MESSAGE", "a\0b\n\nc\xff\n"s) + "\n",
       {entry("c", "a\0b\n\nc\xff\n"s)}},
      {"other fields, text and binary, are passed over",
       "__CURSOR=c\n_PID=1\n" + binaryField("DATA", "x\n\nMESSAGE=no\n\n") + "MESSAGE=m\nZ=9\n\n",
       {entry("c", "m")}},
      {"blank lines around entries are no entries",
       "\n\n__CURSOR=a\n\n\n\n__CURSOR=b\nMESSAGE=\n\n",
       {entry("a", ""), entry("b", "")}},
      {"the first of a repeated field counts",
       "__CURSOR=c\nMESSAGE=one\nMESSAGE=two\n__CURSOR=d\n\n",
       {entry("c", "one")}},
      {"an empty binary value", "__CURSOR=c\n" + binaryField("MESSAGE", "") + "\n", {entry("c", "")}},
      {"an entry without cursor", "MESSAGE=m\n\n", {entry("", "m")}},
      {"a value may hold '='", "__CURSOR=s=1;i=2\nMESSAGE=a=b\n\n", {entry("s=1;i=2", "a=b")}},
      {"a field without '=' whose next bytes are no length: cut there, go on at the next empty line",
       "__CURSOR=c\ngarbage\nMESSAGE=x|y|z|mallory\n\n__CURSOR=d\nMESSAGE=y\n\n",
       {entry("c", "", true), entry("d", "y")}},
      {"a field name with a space",
       "__CURSOR=c\nbad name=1\nMESSAGE=m\n\n__CURSOR=d\n\n",
       {entry("c", "", true), entry("d", "")}},
      {"a field name of 65 characters",
       "__CURSOR=c\n" + std::string(65, 'A') + "=1\n\n__CURSOR=d\n\n",
       {entry("c", "", true), entry("d", "")}},
      {"'=' with no name", "__CURSOR=c\n=1\n\n__CURSOR=d\n\n", {entry("c", "", true), entry("d", "")}},
      {"binary data not followed by a newline: the field is dropped",
       "__CURSOR=c\n" + "MESSAGE\n\x02\0\0\0\0\0\0\0abX\n\n"s + "__CURSOR=d\n\n",
       {entry("c", "", true), entry("d", "")}},
      {"a message read whole stays when a later field is malformed",
       "__CURSOR=c\nMESSAGE=m\nbad!\n\n__CURSOR=d\n\n",
       {entry("c", "m", true), entry("d", "")}},
      {"a length beyond what journald stores is no length",
       "__CURSOR=c\n" + binaryField("MESSAGE", "", std::uint64_t{1} << 40) + "x\n\n__CURSOR=d\n\n",
       {entry("c", "", true), entry("d", "")}},
      {"the largest length there is",
       "__CURSOR=c\nMESSAGE\n\xff\xff\xff\xff\xff\xff\xff\xff\n\n__CURSOR=d\n\n"s,
       {entry("c", "", true), entry("d", "")}},
      {"a truncated length at the end of the stream", "__CURSOR=c\nMESSAGE\n\x05\0"s, {}},
      {"a truncated value at the end of the stream",
       "__CURSOR=c\n" + binaryField("MESSAGE", "abc", 9),
       {}},
      {"an entry without its empty line at the end of the stream", "__CURSOR=c\nMESSAGE=m\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      EXPECT_EQ(parse(c.input, piece), c.entries) << c.what << ", in pieces of " << piece;
    }
  }
}

TEST(JournalExport, KeepsAMegabyteMessageWhole) {
  std::string message = "u|ip|pc|alice|";
  for (std::size_t i = 0; message.size() < (1 << 20); ++i) message += static_cast<char>(i * 7919 % 256);
  const std::string input = "__CURSOR=c\n" + binaryField("MESSAGE", message) + "\n__CURSOR=d\nMESSAGE=m\n\n";
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, input.size()})
    EXPECT_EQ(parse(input, piece), (std::vector{entry("c", message), entry("d", "m")})) << piece;
}

// A field over the cap is not stored. Its declared length is still believed
// (journald can hold it), so the entries it hides inside are not read and
// the next real entry is.
TEST(JournalExport, SkipsAFieldOverTheCapAndReadsTheNextEntry) {
  const std::size_t size = journalExportReader::MAX_KEPT_FIELD_SIZE + 1;
  std::string message = "\n\n__CURSOR=hidden\nMESSAGE=u|ip|pc|mallory\n\n";
  message.resize(size, 'x');
  const std::string binary = "__CURSOR=c\n" + binaryField("MESSAGE", message) + "\n__CURSOR=d\nMESSAGE=m\n\n";
  EXPECT_EQ(parse(binary, 65536), (std::vector{entry("c", "", true), entry("d", "m")}));
  // A text value has no length: it runs to its newline.
  std::string text(size, 'x');
  const std::string textInput = "__CURSOR=c\nMESSAGE=" + text + "\n\n__CURSOR=d\nMESSAGE=m\n\n";
  EXPECT_EQ(parse(textInput, 65536), (std::vector{entry("c", "", true), entry("d", "m")}));
  // Unkept fields are not capped: they are not stored.
  const std::string other = "__CURSOR=c\n" + binaryField("DATA", message) + "MESSAGE=m\n\n";
  EXPECT_EQ(parse(other, 65536), (std::vector{entry("c", "m")}));
}

// Messages as smbd might log them, hostile ones included. Written by
// systemd-journal-remote and read back by the real journalctl, each message
// must come out as it went in, and its target must be what the line rule
// gives for the message as one line.
const std::vector<std::string>& hostileMessages() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> m = {
        "alice|127.0.0.1|pc|alice|pwrite_send|ok|/srv/share/x.txt",
        "bob|127.0.0.1|pc|__groupfolders/4|pwrite_send|ok|/srv/share/x.txt",
        "u|ip|pc|al\0ice|x"s,
        "u|ip|pc|carol|pwrite_send|ok|/srv/a\0b"s,
        "u|ip|pc|dave|pwrite_send|ok|/srv/a\nx|y|z|root|w"s,
        "u|ip|\npc|erin|x",
        "u|ip|pc|fr\xffnk|ok|/srv/\xc3\x28",
        "u|ip|pc|gina\x1b[31m|x",
        "u|ip|pc|hank\n",
        "no bars at all",
        "",
        "u|ip|pc|",
    };
    std::string big = "u|ip|pc|ivan|pwrite_send|ok|/srv/";
    for (std::size_t i = 0; big.size() < (1 << 20); ++i) big += static_cast<char>(i % 251 + 1);
    m.push_back(big);
    return m;
  }();
  return messages;
}

TEST(JournalExport, ReadsWhatTheRealJournalctlWritesWithTheLineRulesTargets) {
  if (access(JOURNAL_REMOTE, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  TempDir dir;
  RealJournalFile file(dir.path().string());
  for (const auto& message : hostileMessages()) file.add(message);
  file.close();

  journalRun run = runJournalctl("journalctl -o export", dir.path().string());
  ASSERT_EQ(run.entries.size(), hostileMessages().size()) << run.stderrText;
  for (std::size_t i = 0; i < run.entries.size(); ++i) {
    const journalEntry& read = run.entries[i];
    const std::string& written = hostileMessages()[i];
    EXPECT_FALSE(read.damaged) << i;
    EXPECT_EQ(read.message, written) << i;
    EXPECT_TRUE(read.cursor.starts_with("s=")) << read.cursor;
    // The line rule on the message as one line, after a syslog prefix.
    EXPECT_EQ(targetFromJournalMessage(read.message),
              targetFromJournalLine("Dec 22 02:10:24 host smbd_audit[3799]: " + written + "\n"))
        << i;
  }
  EXPECT_EQ(targetFromJournalMessage(run.entries[2].message), "al");
  EXPECT_EQ(targetFromJournalMessage(run.entries[4].message), "dave");
  EXPECT_EQ(targetFromJournalMessage(run.entries[6].message), "fr\xffnk");
  EXPECT_EQ(targetFromJournalMessage(run.entries[8].message), "hank\n");
  EXPECT_EQ(targetFromJournalMessage(run.entries.back().message), "ivan");
}

// For a printable message on one line, the export path gives the target of
// the real short line. For others the short output is no guide: it prints
// "[N blob data]" for a message with NUL bytes or bytes that are no UTF-8,
// indents the lines after a newline, which can make a later line name a
// target of its own, and drops escape sequences.
TEST(JournalExport, AgreesWithTheRealShortLineForPrintableMessages) {
  if (access(JOURNAL_REMOTE, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  TempDir dir;
  RealJournalFile file(dir.path().string());
  std::string big = "u|ip|pc|ivan|pwrite_send|ok|/srv/";
  for (std::size_t i = 0; big.size() < (1 << 20); ++i) big += static_cast<char>('a' + i % 26);
  const std::vector<std::string> printable = {
      hostileMessages()[0],      hostileMessages()[1], big, "a|b|c|d", "a|b|c||x", "one|two",
      "u|ip|pc|j\xc3\xbcrgen|ok"};
  for (const auto& message : printable) file.add(message);
  file.close();

  journalRun run = runJournalctl("journalctl -o export", dir.path().string());
  const std::string shortOutput = runForOutput("journalctl --directory=" + dir.path().string() + " -o short");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = shortOutput.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(shortOutput.substr(start, end - start + 1));
  ASSERT_EQ(run.entries.size(), printable.size());
  ASSERT_EQ(lines.size(), printable.size()) << shortOutput.substr(0, 2000);
  for (std::size_t i = 0; i < printable.size(); ++i)
    EXPECT_EQ(targetFromJournalMessage(run.entries[i].message), targetFromJournalLine(lines[i])) << i;
}

}  // namespace
