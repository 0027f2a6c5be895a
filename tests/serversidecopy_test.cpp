// What real SMB clients' jobs cost: the audit lines that smbd 4.17 wrote
// for each job of tests/fixtures/real-smb-traffic/ (its README says what
// each client did), read as the watcher reads them and folded into the
// scans they need. Each job must cost the paths it changed, never a folder
// above them recursively.

#include "serversidecopy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string DATA = "/srv/nextcloud/data";

std::vector<std::string> jobLines(const std::string& job) {
  std::ifstream in(std::string(QUILLMERE_FIXTURES_DIR) + "/real-smb-traffic/" + job + ".audit");
  EXPECT_TRUE(in) << job;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The captures name the data directory DATA.
    for (auto at = line.find("|DATA/"); at != std::string::npos; at = line.find("|DATA/", at + 1))
      line.replace(at + 1, 4, DATA);
    lines.push_back(line);
  }
  return lines;
}

std::string target(const std::string& line) {
  std::size_t start = 0;
  for (int bar = 0; bar < 3; ++bar) start = line.find('|', start) + 1;
  return line.substr(start, line.find('|', start) - start);
}

// The scans, one "path" or "path shallow" each, joined by " + "; "whole"
// for the whole target.
std::string describe(const scanScope& scope) {
  if (scope.isEmpty()) return "empty";
  if (scope.isWholeTarget()) return "whole";
  std::string text;
  for (const auto& scan : scope.scans())
    text += (text.empty() ? "" : " + ") + scan.nextcloudPath() + (scan.isShallow() ? " shallow" : "");
  return text;
}

scanScope fold(const std::vector<std::string>& lines) {
  serverSideCopies reader;
  scanScope scope;
  for (const auto& line : lines) scope.merge(reader.scopeOf(line, target(line), DATA));
  return scope;
}

TEST(RealTraffic, EachJobCostsThePathsItChanged) {
  struct jobCase {
    std::string job;
    std::string scans;
  };
  const jobCase cases[] = {
      {"kernel-cp-r-tree-500-files", "/alice/files/ktree"},
      {"kernel-rm-rf-two-trees", "/alice/files shallow"},
      {"kernel-mv-file-and-folder", "/alice/files/k2r + /alice/files/k1 shallow + /alice/files shallow"},
      {"kernel-rsync-a", "/alice/files/k2"},
      {"kernel-cp-files-into-new-folders", "/alice/files/klo + /alice/files/k1 + /alice/files shallow"},
      {"kernel-cp-server-side-copy", "/alice/files/klo-copy + /alice/files/k1/a-copy.bin"},
      // "New folder" is made twice and renamed away twice: its scan finds
      // it gone, and falls back to the shallow scan already there.
      {"smb3-explorer-new-folder-rename-copy", "/alice/files/Reports 2024 + /alice/files/New folder + /alice/files shallow"},
      {"smb3-word-save", "/alice/files/pw"},
      {"smb3-libreoffice-save", "/alice/files/plo"},
      {"smb3-server-side-copy", "/alice/files/pcp"},
      // A team folder's scope is a folder's like a user's (its scans go
      // through a member's view).
      {"smb3-team-folder-write-replace-rename-delete",
       "/__groupfolders/1/files/team2 + /__groupfolders/1/files/team + /__groupfolders/1/files shallow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(describe(fold(jobLines(c.job))), c.scans);
  }
}

}  // namespace

namespace {

// A server-side copy costs its destination, which its own create_file line
// named, and never the whole storage.
TEST(ServerSideCopy, TheWriteCostsTheFileItsCopyCreated) {
  const std::string files = DATA + "/alice/files";
  auto line = [](const std::string& fields) { return "Jan 03 07:53:21 h smbd_audit[1]: alice|1|vm|alice|" + fields; };
  serverSideCopies reader;
  EXPECT_EQ(describe(reader.scopeOf(line("offload_write_send|ok|"), "alice", DATA)), "whole")
      << "a copy whose destination was never seen (a restart between)";
  EXPECT_EQ(describe(reader.scopeOf(line("create_file|ok|0x112|file|overwrite_if|" + files + "/pcp/copy.bin"), "alice", DATA)),
            "/alice/files/pcp/copy.bin");
  EXPECT_EQ(describe(reader.scopeOf(line("offload_write_send|ok|"), "alice", DATA)), "/alice/files/pcp/copy.bin");
  EXPECT_FALSE(reader.scopeOf(line("offload_write_send|ok|"), "alice", DATA).hadNoPathField())
      << "no sign of a wrong data directory";
  // Opens and writes of other files do not count as a copy's destination.
  reader.scopeOf(line("create_file|ok|0x80|file|open|" + files + "/src.bin"), "alice", DATA);
  reader.scopeOf(line("pwrite_send|ok|" + files + "/w.bin"), "alice", DATA);
  EXPECT_EQ(describe(reader.scopeOf(line("offload_write_send|ok|"), "alice", DATA)), "/alice/files/pcp/copy.bin");
  // Another user's copy is hers alone.
  EXPECT_EQ(describe(reader.scopeOf("x smbd_audit[2]: bob|1|vm|bob|offload_write_send|ok|", "bob", DATA)), "whole");
  // The newest files created are remembered, at most REMEMBERED.
  for (std::size_t i = 0; i < serverSideCopies::REMEMBERED + 2; ++i)
    reader.scopeOf(line("create_file|ok|0x112|file|create|" + files + "/d/f" + std::to_string(i)), "alice", DATA);
  EXPECT_EQ(describe(reader.scopeOf(line("offload_write_send|ok|"), "alice", DATA)), "/alice/files/d shallow");
  // With scoped scans off, the whole target as for every line.
  EXPECT_EQ(describe(reader.scopeOf(line("offload_write_send|ok|"), "alice", "")), "whole");
}

// Samba 4.22 makes a folder under a temporary name and renames it into
// place; that is a new folder, scanned as a mkdir is.
TEST(SambaTemporaryName, ARenameFromItIsANewFolder) {
  const std::string files = DATA + "/alice/files";
  auto scope = [](const std::string& fields) {
    return scanScope::fromJournalLine("x smbd_audit[1]: alice|1|vm|alice|" + fields, "alice", DATA);
  };
  EXPECT_EQ(describe(scope("mkdirat|ok|" + files + "/P/.::TMPNAME:D:1234%5:New")), "empty");
  EXPECT_EQ(describe(scope("create_file|ok|0x80|dir|create|" + files + "/P/.::TMPNAME:D:1234%5:New")), "empty");
  EXPECT_EQ(describe(scope("renameat|ok|" + files + "/P/.::TMPNAME:D:1234%5:New|" + files + "/P/New")),
            "/alice/files/P/New");
  EXPECT_EQ(describe(scope("mkdirat|ok|" + files + "/P/New")), "/alice/files/P/New") << "as on Samba 4.17";
  EXPECT_EQ(describe(scope("renameat|ok|" + files + "/P/a.::TMPNAME:x|" + files + "/P/b")),
            "/alice/files/P/b + /alice/files/P shallow")
      << "only a name that begins so is Samba's";
}

// smbclient's "mkdir D" as each release's fixture holds it (the example's
// audited operations only): 4.22's temporary name and rename cost what
// 4.17's mkdirat costs, and the temporary name alone costs nothing.
TEST(SambaTemporaryName, AMkdirOn422CostsWhatItCostsOn417) {
  const std::string prefix = "x smbd_audit[1]: alice|127.0.0.1|vm|alice|";
  const std::string files = DATA + "/alice/files";
  const std::string made = "|ok|0x80|dir|create|" + files + "/D";
  const std::vector<std::string> on417 = {prefix + "mkdirat|ok|" + files + "/D", prefix + "create_file" + made};
  const std::string temporary = files + "/.::TMPNAME:D:196%7163526899477115546:D";
  const std::vector<std::string> on422 = {prefix + "mkdirat|ok|" + temporary,
                                          prefix + "renameat|ok|" + temporary + "|" + files + "/D",
                                          prefix + "create_file" + made};
  EXPECT_EQ(describe(fold({on422[0]})), "empty");
  EXPECT_EQ(describe(fold(on422)), describe(fold(on417)));
  EXPECT_EQ(describe(fold(on422)), "/alice/files/D");
}

// occ's "Path not found": the nearest folder above, shallow, in place of
// every scan at or below the missing path.
TEST(PathNotFound, FallsBackToTheNearestFolderShallow) {
  const std::string files = DATA + "/alice/files";
  auto scope = [](const std::string& fields) {
    return scanScope::fromJournalLine("x smbd_audit[1]: alice|1|vm|alice|" + fields, "alice", DATA);
  };
  scanScope made = scope("mkdirat|ok|" + files + "/A/B/New");
  auto next = made.afterPathNotFound("/alice/files/A/B/New");
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "/alice/files/A/B shallow");
  next = next->afterPathNotFound("/alice/files/A/B");
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "/alice/files/A shallow");
  // The other scans stay.
  scanScope two = scope("renameat|ok|" + files + "/X/a|" + files + "/Y/b");
  next = two.afterPathNotFound("/alice/files/Y/b");
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "/alice/files/Y shallow + /alice/files/X shallow");
  // The files folder itself, or a path outside it: the whole target.
  EXPECT_EQ(describe(*made.afterPathNotFound("/alice/files")), "whole");
  EXPECT_EQ(describe(*made.afterPathNotFound("/bob/files/A")), "whole");
  EXPECT_FALSE(scanScope::wholeTarget().afterPathNotFound("/alice/files/A"));
}

}  // namespace
