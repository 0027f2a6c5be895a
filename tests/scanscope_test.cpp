// The scope of a scan: which entry or folder of a user's files the journal
// lines read since the last scan say must be rescanned, and whether a
// folder's own entries are enough. A scope may only ever be wider than the
// change, never narrower, and a line that changes nothing needs none.

#include "scanscope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

const std::string DATA = "/srv/nextcloud/data";
const std::string FILES = DATA + "/alice/files";

// A journal line for `target`, as journalctl prints smbd's audit entries.
std::string auditLine(const std::string& operationAndFields, const std::string& target = "alice") {
  return "Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|" + target + "|" + operationAndFields;
}

scanScope scopeOf(const std::string& operationAndFields, const std::string& target = "alice",
                  const std::string& dataDirectory = DATA) {
  return scanScope::fromJournalLine(auditLine(operationAndFields, target), target, dataDirectory);
}

scanScope fold(const std::vector<std::string>& operations) {
  scanScope scope;
  for (const auto& operation : operations) scope.merge(scopeOf(operation));
  return scope;
}

// What a scope says, in one printable line, so that a failing case shows all
// of it: "entry /alice/files/Docs/a.txt", "folder /alice/files/Docs shallow",
// "folder /alice/files" (recursive), "whole", "whole no-path", "empty".
// A scope of several scans is described scan by scan, joined by " + ".
std::string describe(const scanScope& scope) {
  if (const auto scans = scope.scans(); scans.size() > 1) {
    std::string text;
    for (const auto& scan : scans) text += (text.empty() ? "" : " + ") + describe(scan);
    return text + (scope.hadNoPathField() ? " no-path" : "");
  }
  std::string text = scope.isEmpty()         ? std::string("empty")
                     : scope.isWholeTarget() ? std::string("whole")
                     : scope.isEntry()       ? "entry " + scope.nextcloudPath()
                                             : "folder " + scope.nextcloudPath();
  if (scope.isShallow()) text += " shallow";
  if (scope.hadNoPathField()) text += " no-path";
  return text;
}

struct LineCase {
  std::string what;
  std::string target;
  std::string operationAndFields;
  std::string expected;
};

TEST(ScanScope, OneLineGivesWhatItChanged) {
  const LineCase cases[] = {
      // A change to one entry that is still there: the entry itself.
      {"a write", "alice", "pwrite_send|ok|" + FILES + "/Docs/a.txt", "entry /alice/files/Docs/a.txt"},
      {"a write done", "alice", "pwrite_recv|ok|" + FILES + "/Docs/a.txt", "entry /alice/files/Docs/a.txt"},
      {"create_file's own fields", "alice", "create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/Docs/a.txt",
       "entry /alice/files/Docs/a.txt"},
      {"fntimes' four times after its path", "alice",
       "fntimes|ok|" + FILES + "/Docs/a.txt|Thu Jan  1 00:00:01 1970 UTC|Thu Jan  1 00:00:01 1970 UTC|"
                               "Thu Dec 24 21:00:57 2026 UTC|Thu Jan  1 00:00:01 1970 UTC",
       "entry /alice/files/Docs/a.txt"},
      {"a truncation", "alice", "ftruncate|ok|" + FILES + "/r.txt", "entry /alice/files/r.txt"},
      {"an allocation", "alice", "fallocate|ok|" + FILES + "/r.txt", "entry /alice/files/r.txt"},
      {"attributes", "alice", "fsetxattr|ok|" + FILES + "/r.txt|user.DOSATTRIB", "entry /alice/files/r.txt"},
      {"a hard link: the new name", "alice", "linkat|ok|" + FILES + "/Docs/a|" + FILES + "/Old/b",
       "entry /alice/files/Old/b"},
      {"the share's root itself", "alice", "fntimes|ok|" + FILES + "|a|b|c|d", "entry /alice/files"},
      // New with what may lie below: the entry and all below it.
      {"a folder made", "alice", "mkdirat|ok|" + FILES + "/a/b/c/d", "folder /alice/files/a/b/c/d"},
      {"a folder created", "alice", "create_file|ok|0x80|dir|create|" + FILES + "/Docs",
       "folder /alice/files/Docs"},
      {"a symlink: its text is no path", "alice", "symlinkat|ok|../a.txt|" + FILES + "/Docs/l",
       "folder /alice/files/Docs/l"},
      // Gone: the folder it was in, shallow.
      {"a delete", "alice", "unlinkat|ok|" + FILES + "/Docs/a.txt", "folder /alice/files/Docs shallow"},
      {"a delete at the top", "alice", "unlinkat|ok|" + FILES + "/a.txt", "folder /alice/files shallow"},
      // A rename: the old name's folder shallow, the new name with all below.
      {"a rename within one folder", "alice", "renameat|ok|" + FILES + "/Docs/a.txt|" + FILES + "/Docs/b.txt",
       "folder /alice/files/Docs/b.txt + folder /alice/files/Docs shallow"},
      {"a rename across folders", "alice",
       "renameat|ok|" + FILES + "/Docs/x/a.txt|" + FILES + "/Docs/y/z/a.txt", "folder /alice/files/Docs/y/z/a.txt + folder /alice/files/Docs/x shallow"},
      {"a rename across top folders", "alice",
       "renameat|ok|" + FILES + "/Docs/a.txt|" + FILES + "/Photos/a.txt", "folder /alice/files/Photos/a.txt + folder /alice/files/Docs shallow"},
      {"a rename into a subfolder", "alice", "renameat|ok|" + FILES + "/a.txt|" + FILES + "/Docs/a.txt",
       "folder /alice/files/Docs/a.txt + folder /alice/files/Docs shallow + folder /alice/files shallow"},
      // Lines that change nothing need no scan.
      {"an open", "alice", "create_file|ok|0x81|dir|open|" + FILES + "/Docs", "empty"},
      {"an open to delete", "alice", "create_file|ok|0x10000|file|open|" + FILES + "/Docs/a.txt", "empty"},
      {"a failed open", "alice", "create_file|fail (No such file or directory)|0x10000|file|open|" + FILES + "/a",
       "empty"},
      {"a read", "alice", "pread_send|ok|" + FILES + "/Docs/a.txt", "empty"},
      {"a close", "alice", "close|ok|" + FILES, "empty"},
      {"openat for reading", "alice", "openat|ok|r|" + FILES + "/Docs", "empty"},
      {"openat for writing", "alice", "openat|ok|w|" + FILES + "/Docs/a", "entry /alice/files/Docs/a"},
      {"a group folder's read", "__groupfolders/1", "readdir|ok|", "empty"},
      {"a group folder's open", "__groupfolders/1",
       "create_file|ok|0x81|dir|open|" + DATA + "/__groupfolders/1/files", "empty"},
      {"a final newline", "alice", "pwrite_send|ok|" + FILES + "/Docs/a.txt\n", "entry /alice/files/Docs/a.txt"},
      {"the line ends at a NUL", "alice",
       "renameat|ok|" + FILES + "/Docs/a|" + FILES + "/Docs/b" + std::string(1, '\0') + "x|" + FILES + "/Other/b",
       "folder /alice/files/Docs/b + folder /alice/files/Docs shallow"},
      {"spaces, quotes and $( )", "alice", "pwrite_send|ok|" + FILES + "/it's \"a\" $(touch x)/f g",
       "entry /alice/files/it's \"a\" $(touch x)/f g"},
      // A "|" in a name cuts the field. Where the operation has one path,
      // the fields around it are fixed, and the path is what lies between.
      {"a bar in a file's name", "alice", "pwrite_send|ok|" + FILES + "/Docs/we|ird.txt",
       "entry /alice/files/Docs/we|ird.txt"},
      {"a bar in a folder's name", "alice", "pwrite_send|ok|" + FILES + "/Do|cs/a.txt",
       "entry /alice/files/Do|cs/a.txt"},
      {"a cut tail that looks like a path of hers", "alice", "pwrite_send|ok|" + FILES + "/a|" + FILES + "/b/c/d.txt",
       "entry /alice/files/a|" + FILES + "/b/c/d.txt"},
      {"a bar in fntimes' path", "alice", "fntimes|ok|" + FILES + "/Docs/a|b|t1|t2|t3|t4",
       "entry /alice/files/Docs/a|b"},
      {"a bar in an opened name", "alice", "create_file|ok|0x81|dir|open|" + FILES + "/D|x/y", "empty"},
      {"a bar in a made folder's name", "alice", "create_file|ok|0x80|dir|create|" + FILES + "/D|x/y",
       "folder /alice/files/D|x/y"},
      // With two paths a "|" cannot be placed: the fallback takes the folder
      // of each field that is a path of hers, recursive.
      {"a bar in a renamed name", "alice", "renameat|ok|" + FILES + "/Docs/a|b|" + FILES + "/Docs/c",
       "folder /alice/files/Docs"},
      {"fewer fields than the operation has", "alice", "fntimes|ok|" + FILES + "/Docs/a|t1",
       "folder /alice/files/Docs"},
      // The fallback for what the table does not know: one path as the last
      // field gives its folder, shallow.
      {"an operation of another Samba", "alice", "ntimes|ok|" + FILES + "/Docs/a.txt",
       "folder /alice/files/Docs shallow"},
      {"a change whose fields the table leaves alone", "alice", "fchflags|ok|" + FILES + "/Docs/a.txt",
       "folder /alice/files/Docs shallow"},
      {"a three-field prefix: the operation is the target", "create_file",
       "ok|0x12019f|file|overwrite_if|" + DATA + "/create_file/files/a", "folder /create_file/files shallow"},
      // Fields outside her files are ignored; with nothing left, her whole
      // storage is scanned, and the line says why.
      {"another user's files", "alice", "pwrite_send|ok|" + DATA + "/bob/files/a.txt", "whole no-path"},
      {"a relative path", "alice", "pwrite_send|ok|alice/files/Docs/a.txt", "whole no-path"},
      {"her cache", "alice", "pwrite_send|ok|" + DATA + "/alice/cache/x", "whole no-path"},
      {"her trash bin", "alice", "unlinkat|ok|" + DATA + "/alice/files_trashbin/files/a.txt", "whole no-path"},
      {"her user folder above files", "alice", "pwrite_send|ok|" + DATA + "/alice", "whole no-path"},
      {"a server-side copy's write names no path, but it is no sign of a wrong setting", "alice", "offload_write_send|ok|", "whole"},
      {"only the prefix", "alice", "", "whole no-path"},
      {"a foreign path beside hers", "alice", "renameat|ok|/tmp/a.txt|" + FILES + "/Docs/a.txt", "whole"},
      {"a hard link from elsewhere", "alice", "linkat|ok|/tmp/a.txt|" + FILES + "/Docs/a.txt",
       "entry /alice/files/Docs/a.txt"},
      {"the root deleted", "alice", "unlinkat|ok|" + FILES, "whole"},
      // A path that could climb out of her files or alias another folder.
      {"..", "alice", "pwrite_send|ok|" + FILES + "/Docs/../../bob/files/a.txt", "whole"},
      {"a final ..", "alice", "mkdirat|ok|" + FILES + "/Docs/..", "whole"},
      {"//", "alice", "pwrite_send|ok|" + FILES + "//a.txt", "whole"},
      {"/./", "alice", "pwrite_send|ok|" + FILES + "/./a.txt", "whole"},
      {"a trailing /", "alice", "mkdirat|ok|" + FILES + "/Docs/", "whole"},
      {"one bad path among good ones", "alice", "renameat|ok|" + FILES + "/a|" + FILES + "/b/../c", "whole"},
      {"a bad path in the fallback", "alice", "ntimes|ok|" + FILES + "/a/../b", "whole"},
      // Names that are never scoped keep today's command for a change.
      {"a group folder", "__groupfolders/1", "pwrite_send|ok|" + DATA + "/__groupfolders/1/a.txt", "whole"},
      {"a user whose name holds the group folders' word", "team__groupfolders",
       "pwrite_send|ok|" + DATA + "/team__groupfolders/files/a", "entry /team__groupfolders/files/a"},
      {"an empty name", "", "pwrite_send|ok|" + DATA + "//files/a", "whole"},
      {".", ".", "pwrite_send|ok|" + DATA + "/./files/a", "whole"},
      {"..", "..", "pwrite_send|ok|" + DATA + "/../files/a", "whole"},
      {"a name with a /", "a/b", "pwrite_send|ok|" + DATA + "/a/b/files/a", "whole"},
      {"another user", "bob", "pwrite_send|ok|" + DATA + "/bob/files/Docs/a", "entry /bob/files/Docs/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(scopeOf(c.operationAndFields, c.target)), c.expected);
  }
}

TEST(ScanScope, TheSettingDecidesWhereHerFilesAre) {
  const std::string write = "pwrite_send|ok|" + FILES + "/Docs/a.txt";
  EXPECT_EQ(describe(scopeOf(write, "alice", "")), "whole") << "no setting: today's scans";
  EXPECT_EQ(describe(scopeOf("create_file|ok|0x81|dir|open|" + FILES, "alice", "")), "whole")
      << "no setting: every line marks, reads too";
  EXPECT_EQ(describe(scopeOf(write, "alice", normaliseDataDirectory(DATA + "/"))),
            "entry /alice/files/Docs/a.txt");
  EXPECT_EQ(describe(scopeOf(write, "alice", normaliseDataDirectory(DATA + "///"))),
            "entry /alice/files/Docs/a.txt");
  EXPECT_EQ(describe(scopeOf(write, "alice", "/srv/nextcloud")), "whole no-path") << "a mistyped setting";
  EXPECT_EQ(describe(scopeOf(write, "alice", "/srv/nextcloud/dat")), "whole no-path");

  // Only the fields after the fourth can be paths.
  EXPECT_EQ(
      describe(scanScope::fromJournalLine(FILES + "/a|127.0.0.1|pc|alice|pwrite_send|ok", "alice", DATA)),
      "whole no-path");

  EXPECT_EQ(normaliseDataDirectory("/srv/nextcloud/data"), "/srv/nextcloud/data");
  EXPECT_EQ(normaliseDataDirectory("/srv/nextcloud/data//"), "/srv/nextcloud/data");
  EXPECT_EQ(normaliseDataDirectory("/"), "");
  EXPECT_EQ(normaliseDataDirectory(""), "");
}

struct FoldCase {
  std::string what;
  std::vector<std::string> operations;
  std::string expected;
};

TEST(ScanScope, LinesFoldIntoTheSmallestScopeThatCoversThem) {
  const std::string times = "|t1|t2|t3|t4";
  const FoldCase cases[] = {
      {"nothing", {}, "empty"},
      {"a put: create, writes, times, truncate",
       {"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "/Docs/a",
        "pwrite_recv|ok|" + FILES + "/Docs/a", "fntimes|ok|" + FILES + "/Docs/a" + times,
        "ftruncate|ok|" + FILES + "/Docs/a"},
       "entry /alice/files/Docs/a"},
      {"two files in one folder", {"pwrite_send|ok|" + FILES + "/Docs/a", "fntimes|ok|" + FILES + "/Docs/b" + times},
       "folder /alice/files/Docs shallow"},
      {"a write and a delete in one folder",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "unlinkat|ok|" + FILES + "/Docs/b"},
       "folder /alice/files/Docs shallow"},
      {"a file written, then deleted", {"pwrite_send|ok|" + FILES + "/Docs/a", "unlinkat|ok|" + FILES + "/Docs/a"},
       "folder /alice/files/Docs shallow"},
      {"a folder's times and a file in it",
       {"fntimes|ok|" + FILES + "/Docs" + times, "pwrite_send|ok|" + FILES + "/Docs/a"},
       "entry /alice/files/Docs/a + entry /alice/files/Docs"},
      {"a delete and a file in the deleted entry's folder",
       {"unlinkat|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "/Docs"},
       "folder /alice/files/Docs shallow"},
      {"a folder made and a put into it",
       {"mkdirat|ok|" + FILES + "/New", "create_file|ok|0x80|dir|create|" + FILES + "/New",
        "create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/New/a", "pwrite_send|ok|" + FILES + "/New/a"},
       "folder /alice/files/New"},
      {"a folder made beside a file written: not shallow, the folder would stay unsized",
       {"mkdirat|ok|" + FILES + "/New", "pwrite_send|ok|" + FILES + "/a"}, "folder /alice/files/New + folder /alice/files shallow"},
      {"two folders made", {"mkdirat|ok|" + FILES + "/A", "mkdirat|ok|" + FILES + "/B"}, "folder /alice/files/B + folder /alice/files/A + folder /alice/files shallow"},
      {"deletes in two folders", {"unlinkat|ok|" + FILES + "/A/x", "unlinkat|ok|" + FILES + "/B/y"},
       "folder /alice/files/B shallow + folder /alice/files/A shallow"},
      {"a folder tree deleted, deepest first",
       {"unlinkat|ok|" + FILES + "/T/S/y", "unlinkat|ok|" + FILES + "/T/S", "unlinkat|ok|" + FILES + "/T/x",
        "unlinkat|ok|" + FILES + "/T"},
       "folder /alice/files shallow"},
      {"files in a folder and its subfolder",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "/Docs/B/b"}, "entry /alice/files/Docs/a + entry /alice/files/Docs/B/b"},
      {"Doc and Docs", {"pwrite_send|ok|" + FILES + "/Doc/a/x", "pwrite_send|ok|" + FILES + "/Docs/b/y"},
       "entry /alice/files/Docs/b/y + entry /alice/files/Doc/a/x"},
      {"a rename after a write in its folder",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "renameat|ok|" + FILES + "/Docs/a|" + FILES + "/Docs/b"},
       "folder /alice/files/Docs/b + folder /alice/files/Docs shallow"},
      {"reads among the changes change nothing",
       {"create_file|ok|0x81|dir|open|" + FILES, "pwrite_send|ok|" + FILES + "/Docs/a",
        "create_file|ok|0x81|dir|open|" + FILES + "/Docs/Sub", "close|ok|" + FILES},
       "entry /alice/files/Docs/a"},
      {"a line without a path among good ones",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|/elsewhere/b", "pwrite_send|ok|" + FILES + "/Docs/c"},
       "whole no-path"},
      {"a bad path among good ones", {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "//b"},
       "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(fold(c.operations)), c.expected);
  }
}

// What smbd 4.17 wrote under dist/smb.conf.example's audited operations for
// each smbclient command, one session each: the fields after the prefix,
// byte for byte (tests/fixtures/smbd-4.17-audit-lines.txt has every
// operation's).
TEST(ScanScope, LinesThatARealSmbdWroteForEachClientCommand) {
  const std::string times = "|Thu Jan  1 00:00:01 1970 UTC|Thu Jan  1 00:00:01 1970 UTC|"
                            "Thu Dec 24 21:39:11 2026 UTC|Thu Jan  1 00:00:01 1970 UTC";
  const FoldCase cases[] = {
      {"ls", {"create_file|ok|0x81|dir|open|" + FILES, "create_file|ok|0x80|dir|open|" + FILES}, "empty"},
      {"get D/a.txt",
       {"create_file|ok|0x81|dir|open|" + FILES + "/D", "create_file|ok|0x120089|file|open|" + FILES + "/D/a.txt"},
       "empty"},
      {"put r.txt D/a.txt",
       {"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/D/a.txt", "pwrite_send|ok|" + FILES + "/D/a.txt",
        "pwrite_recv|ok|" + FILES + "/D/a.txt", "fntimes|ok|" + FILES + "/D/a.txt" + times},
       "entry /alice/files/D/a.txt"},
      {"put over a bigger file", {"ftruncate|ok|" + FILES + "/A/x.bin",
                                  "create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/A/x.bin",
                                  "pwrite_send|ok|" + FILES + "/A/x.bin", "pwrite_recv|ok|" + FILES + "/A/x.bin",
                                  "fntimes|ok|" + FILES + "/A/x.bin" + times},
       "entry /alice/files/A/x.bin"},
      {"mkdir A", {"mkdirat|ok|" + FILES + "/A", "create_file|ok|0x80|dir|create|" + FILES + "/A"},
       "folder /alice/files/A"},
      {"rename D/a.txt D/b.txt",
       {"create_file|ok|0x10000|file|open|" + FILES + "/D/a.txt",
        "renameat|ok|" + FILES + "/D/a.txt|" + FILES + "/D/b.txt"},
       "folder /alice/files/D/b.txt + folder /alice/files/D shallow"},
      {"rename A/x.bin B/x.bin",
       {"create_file|ok|0x10000|file|open|" + FILES + "/A/x.bin",
        "renameat|ok|" + FILES + "/A/x.bin|" + FILES + "/B/x.bin"},
       "folder /alice/files/B/x.bin + folder /alice/files/A shallow"},
      {"utimes D/b.txt", {"create_file|ok|0x100|file|open|" + FILES + "/D/b.txt", "fntimes|ok|" + FILES + "/D/b.txt" + times},
       "entry /alice/files/D/b.txt"},
      {"del B/x.bin",
       {"create_file|ok|0x81|dir|open|" + FILES + "/B", "create_file|ok|0x10000|file|open|" + FILES + "/B/x.bin",
        "unlinkat|ok|" + FILES + "/B/x.bin"},
       "folder /alice/files/B shallow"},
      {"rmdir E", {"create_file|ok|0x10000|dir|open|" + FILES + "/E", "unlinkat|ok|" + FILES + "/E"},
       "folder /alice/files shallow"},
      {"a failed symlink: made, then deleted on close",
       {"create_file|ok|0x110180|file|create|" + FILES + "/D/s.txt", "unlinkat|ok|" + FILES + "/D/s.txt"},
       "folder /alice/files/D shallow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(fold(c.operations)), c.expected);
  }
}

TEST(ScanScope, EmptyIsTheIdentityAndTheWholeTargetAbsorbs) {
  const scanScope folder = scopeOf("pwrite_send|ok|" + FILES + "/Docs/a");
  const scanScope samples[] = {scanScope(), scanScope::wholeTarget(), folder, scopeOf("pwrite_send|ok|")};
  for (const auto& scope : samples) {
    SCOPED_TRACE(describe(scope));
    scanScope left;
    left.merge(scope);
    EXPECT_EQ(left, scope);
    scanScope right = scope;
    right.merge(scanScope());
    EXPECT_EQ(right, scope);

    scanScope whole = scanScope::wholeTarget();
    whole.merge(scope);
    EXPECT_TRUE(whole.isWholeTarget());
    scanScope absorbed = scope;
    absorbed.merge(scanScope::wholeTarget());
    EXPECT_TRUE(absorbed.isWholeTarget());
  }
  // A retry keeps the failed scan's entry, and adds what came meanwhile.
  scanScope retry = folder;
  retry.merge(scopeOf("pwrite_send|ok|" + FILES + "/Photos/p.jpg"));
  EXPECT_EQ(describe(retry), "entry /alice/files/Photos/p.jpg + entry /alice/files/Docs/a");
  EXPECT_EQ(retry.nextcloudPath(), "/alice/files") << "the one scan that covers both";
  // Scopes gathered for different users never narrow either.
  scanScope mixed = folder;
  mixed.merge(scopeOf("pwrite_send|ok|" + DATA + "/bob/files/Docs/a", "bob"));
  EXPECT_TRUE(mixed.isWholeTarget());
}

// Nextcloud keeps a folder's own size while its modification time is the
// one it saw; a folder that gained a name is seen changed by a shallow scan
// of its parent, which then sets its size to -1 for good (measured on the
// kit). A scan of the new entry alone leaves its folder so, and later scans
// remember it.
TEST(ScanScope, AFolderThatGainedANameUnseenKeepsItsParentFromAShallowScan) {
  const std::string times = "|t1|t2|t3|t4";
  const scanScope put = fold({"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/P/c/new.txt",
                              "pwrite_send|ok|" + FILES + "/P/c/new.txt",
                              "fntimes|ok|" + FILES + "/P/c/new.txt" + times});
  EXPECT_EQ(describe(put), "entry /alice/files/P/c/new.txt");
  const scanScope left = put.leftStale();
  EXPECT_TRUE(left.isEmpty());
  EXPECT_TRUE(left.hasStaleFolders()) << "the scan of the file leaves P/c as it was";

  // A later delete beside c: its folder shallow, after c's own shallow scan,
  // which sees c again.
  scanScope next = left;
  next.merge(scopeOf("unlinkat|ok|" + FILES + "/P/z"));
  EXPECT_EQ(describe(next), "folder /alice/files/P/c shallow + folder /alice/files/P shallow");
  EXPECT_EQ(next.nextcloudPath(), "/alice/files/P");
  EXPECT_FALSE(next.isShallow()) << "as one scan: recursive";
  EXPECT_FALSE(next.leftStale().hasStaleFolders());
  // A delete elsewhere stays shallow, and c stays remembered.
  scanScope elsewhere = left;
  elsewhere.merge(scopeOf("unlinkat|ok|" + FILES + "/Q/z"));
  EXPECT_EQ(describe(elsewhere), "folder /alice/files/Q shallow");
  EXPECT_TRUE(elsewhere.leftStale().hasStaleFolders());
  // A shallow scan of c itself, or a recursive one above it, sees c.
  for (const std::string& covering : {std::string("unlinkat|ok|") + FILES + "/P/c/old.txt",
                                      "renameat|ok|" + FILES + "/P/a|" + FILES + "/P/b"}) {
    scanScope seen = left;
    seen.merge(scopeOf(covering));
    EXPECT_FALSE(seen.leftStale().hasStaleFolders()) << covering;
  }

  // Twenty puts into one folder: that folder shallow, which sees it.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) {
    const std::string file = FILES + "/P/f" + std::to_string(i);
    twenty.push_back("create_file|ok|0x12019f|file|overwrite_if|" + file);
    twenty.push_back("fntimes|ok|" + file + times);
  }
  const scanScope puts = fold(twenty);
  EXPECT_EQ(describe(puts), "folder /alice/files/P shallow");
  EXPECT_FALSE(puts.leftStale().hasStaleFolders());
  // A folder made in P leaves P stale; the scan of the whole target sees all.
  EXPECT_TRUE(scopeOf("mkdirat|ok|" + FILES + "/P/New").leftStale().hasStaleFolders());
  EXPECT_FALSE(scanScope::wholeTarget().leftStale().hasStaleFolders());
  // Writes to a file that was there already change no folder.
  EXPECT_FALSE(scopeOf("pwrite_send|ok|" + FILES + "/P/c/old.txt").leftStale().hasStaleFolders());
}

// --- Property: the folded scope covers every change -------------------------
//
// Random sequences of what SMB clients do run on a real tree, each rendered
// as the lines smbd's full_audit writes for it (the operations and field
// layouts that Samba 4.17 logs, tests/fixtures/smbd-4.17-audit-lines.txt,
// reads among them). After each sequence, the folded scope must cover each
// change by Nextcloud's rules for a scan of a path: an entry changed and
// still there is rescanned by a scan of itself, of its folder shallow, or
// of a folder above it; a new folder or a moved entry, with all below it,
// only by a recursive scan of itself or of a folder above it; a gone entry
// by a scan of its folder, shallow or not. And the path scanned must exist,
// or Nextcloud answers "Path not found".

// True when `inner` is `outer` or lies below it, compared by components.
bool isInside(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

enum class changeKind { changed, newTree, removed };

struct change {
  fs::path entry;
  changeKind kind;
};

class auditedTree {
 public:
  auditedTree(const fs::path& files, std::uint32_t seed, bool barsInNames)
      : files_(files), random_(seed), barsInNames_(barsInNames) {}

  // Runs one random operation on the tree, appending its audit lines and
  // what it changed (every entry under a moved folder included).
  void step(std::vector<std::string>& lines, std::vector<change>& changes) {
    switch (std::uniform_int_distribution<int>(0, 8)(random_)) {
      case 0:
        createFile(lines, changes);
        break;
      case 1:
        rewriteFile(lines, changes);
        break;
      case 2:
        setTimes(lines, changes);
        break;
      case 3:
        makeFolder(lines, changes);
        break;
      case 4:
      case 5:
        rename(lines, changes);
        break;
      case 6:
        remove(lines, changes);
        break;
      default:
        browse(lines);
    }
  }

 private:
  std::string audit(const std::string& fields) { return auditLine(fields); }
  static std::string times() { return "|Thu Jan  1 00:00:01 1970 UTC|Thu Jan  1 00:00:01 1970 UTC|x|y"; }

  std::vector<fs::path> entries(bool wantFolders, bool wantFiles) {
    std::vector<fs::path> found;
    if (wantFolders) found.push_back(files_);
    for (const auto& entry : fs::recursive_directory_iterator(files_)) {
      bool isFolder = entry.is_directory();
      if ((isFolder && wantFolders) || (!isFolder && wantFiles)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());  // the iterator's order is the file system's
    return found;
  }
  std::vector<fs::path> folders() { return entries(true, false); }

  fs::path pick(const std::vector<fs::path>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }

  // A name that does not exist yet in `folder`. The pool holds the names
  // that matter to the rule: prefixes of each other, spaces, quotes, shell
  // code, and "|" when asked for.
  fs::path freshName(const fs::path& folder) {
    static const std::vector<std::string> plain = {"Doc",  "Docs", "Do", "a",  "a b",
                                                   "it's", "$(x)", "-n", "Ünï"};
    static const std::vector<std::string> barred = {"a|b", "|", "x|", "|a"};
    const auto& pool = barsInNames_ && random_() % 3 == 0 ? barred : plain;
    for (int suffix = 0;; ++suffix) {
      fs::path candidate = folder / (pick(pool) + (suffix ? std::to_string(suffix) : ""));
      if (!fs::exists(candidate)) return candidate;
    }
  }
  std::string pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }

  // A put: smbd opens the folder, creates the file, writes and sets times.
  void createFile(std::vector<std::string>& lines, std::vector<change>& changes) {
    fs::path folder = pick(folders());
    fs::path file = freshName(folder);
    ::writeFile(file, "");
    lines.push_back(audit("create_file|ok|0x81|dir|open|" + folder.string()));
    lines.push_back(audit("create_file|ok|0x12019f|file|overwrite_if|" + file.string()));
    if (random_() % 2) {
      lines.push_back(audit("pwrite_send|ok|" + file.string()));
      lines.push_back(audit("pwrite_recv|ok|" + file.string()));
    }
    lines.push_back(audit("fntimes|ok|" + file.string() + times()));
    changes.push_back({file, changeKind::changed});
  }

  // A put over a file that is there: the truncation comes first.
  void rewriteFile(std::vector<std::string>& lines, std::vector<change>& changes) {
    auto files = entries(false, true);
    if (files.empty()) return createFile(lines, changes);
    fs::path file = pick(files);
    ::writeFile(file, "more");
    lines.push_back(audit("ftruncate|ok|" + file.string()));
    lines.push_back(audit("create_file|ok|0x12019f|file|overwrite_if|" + file.string()));
    lines.push_back(audit("pwrite_send|ok|" + file.string()));
    changes.push_back({file, changeKind::changed});
  }

  // A client sets an entry's times through a handle opened to do so.
  void setTimes(std::vector<std::string>& lines, std::vector<change>& changes) {
    auto all = entries(true, true);
    fs::path entry = pick(all);
    lines.push_back(audit("create_file|ok|0x100|file|open|" + entry.string()));
    lines.push_back(audit("fntimes|ok|" + entry.string() + times()));
    changes.push_back({entry, changeKind::changed});
  }

  void makeFolder(std::vector<std::string>& lines, std::vector<change>& changes) {
    fs::path folder = freshName(pick(folders()));
    fs::create_directory(folder);
    lines.push_back(audit("mkdirat|ok|" + folder.string()));
    lines.push_back(audit("create_file|ok|0x80|dir|create|" + folder.string()));
    changes.push_back({folder, changeKind::newTree});
  }

  // A file or a folder, into another folder or within its own one.
  void rename(std::vector<std::string>& lines, std::vector<change>& changes) {
    auto all = entries(true, true);
    all.erase(all.begin());  // the share's root cannot move
    if (all.empty()) return makeFolder(lines, changes);
    fs::path from = pick(all);
    std::vector<fs::path> targets;
    for (const auto& folder : folders()) {
      if (!isInside(folder, from)) targets.push_back(folder);  // never into itself
    }
    fs::path into = random_() % 2 ? from.parent_path() : pick(targets);
    fs::path to = freshName(into);
    fs::rename(from, to);
    lines.push_back(audit("create_file|ok|0x10000|file|open|" + from.string()));
    lines.push_back(audit("renameat|ok|" + from.string() + "|" + to.string()));
    changes.push_back({from, changeKind::removed});
    changes.push_back({to, changeKind::newTree});
    if (fs::is_directory(to))
      for (const auto& entry : fs::recursive_directory_iterator(to)) changes.push_back({entry.path(), changeKind::newTree});
  }

  // A client deletes a folder entry by entry, deepest first, each by a
  // delete on close.
  void remove(std::vector<std::string>& lines, std::vector<change>& changes) {
    auto all = entries(true, true);
    all.erase(all.begin());
    if (all.empty()) return createFile(lines, changes);
    fs::path victim = pick(all);
    std::vector<fs::path> doomed = {victim};
    if (fs::is_directory(victim))
      for (const auto& entry : fs::recursive_directory_iterator(victim)) doomed.push_back(entry.path());
    std::sort(doomed.rbegin(), doomed.rend());  // children sort after their folder
    for (const auto& entry : doomed) {
      const char* type = fs::is_directory(entry) ? "dir" : "file";
      lines.push_back(audit(std::string("create_file|ok|0x10000|") + type + "|open|" + entry.string()));
      fs::remove(entry);
      lines.push_back(audit("unlinkat|ok|" + entry.string()));
      changes.push_back({entry, changeKind::removed});
    }
  }

  // ls, cd and get: opens, reads and closes, which change nothing.
  void browse(std::vector<std::string>& lines) {
    fs::path folder = pick(folders());
    lines.push_back(audit("create_file|ok|0x81|dir|open|" + folder.string()));
    lines.push_back(audit("readdir|ok|"));
    lines.push_back(audit("close|ok|" + folder.string()));
    auto files = entries(false, true);
    if (files.empty()) return;
    fs::path file = pick(files);
    lines.push_back(audit("create_file|ok|0x120089|file|open|" + file.string()));
    lines.push_back(audit("pread_send|ok|" + file.string()));
    lines.push_back(audit("pread_recv|ok|" + file.string()));
  }

  fs::path files_;
  std::mt19937 random_;
  bool barsInNames_;
};

// True when a scan of `scope` (a path, not the whole target) rescans what
// `c` changed, by Nextcloud's rules above.
bool covers(const scanScope& scope, const fs::path& scanned, const change& c) {
  const fs::path parent = c.entry.parent_path();
  switch (c.kind) {
    case changeKind::changed:
      if (scope.isShallow()) return parent == scanned || c.entry == scanned;
      return isInside(c.entry, scanned);
    case changeKind::newTree:
      return !scope.isShallow() && isInside(c.entry, scanned);
    default:
      if (scope.isShallow()) return parent == scanned;
      return isInside(parent, scanned);
  }
}

void checkThatScopesCoverEveryChange(bool barsInNames) {
  // The tree sits where the lines say it is, so that the paths rendered are
  // exactly the real ones: a data directory inside a temp dir.
  TempDir root;
  const std::string data = normaliseDataDirectory((root.path() / "srv/nextcloud/data/").string());
  const fs::path files = fs::path(data) / "alice/files";
  fs::create_directories(files);

  int entryScans = 0, shallowScans = 0, wholeScans = 0, noScans = 0, fallbacks = 0;
  std::mt19937 splitter(7);
  for (std::uint32_t sequence = 0; sequence < 400; ++sequence) {
    auditedTree tree(files, 20261222 + sequence, barsInNames);
    std::vector<std::string> lines;
    std::vector<change> changes;
    int steps = 1 + static_cast<int>(sequence % 6);
    for (int i = 0; i < steps; ++i) tree.step(lines, changes);

    std::vector<scanScope> parts;
    for (const auto& line : lines) parts.push_back(scanScope::fromJournalLine(line, "alice", data));
    scanScope scope;
    for (const auto& part : parts) scope.merge(part);
    scanScope backwards;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) backwards.merge(*it);
    std::string linesRead;  // for a failure's message
    for (const auto& line : lines) linesRead += "\n" + line;
    ASSERT_EQ(scope, backwards) << "folding depends on the order, sequence " << sequence << ": " << describe(scope)
                                << " against " << describe(backwards) << linesRead;
    // Folded in two runs, as when a scan starts between two lines.
    std::size_t cut = std::uniform_int_distribution<std::size_t>(0, parts.size())(splitter);
    scanScope first, second;
    for (std::size_t i = 0; i < parts.size(); ++i) (i < cut ? first : second).merge(parts[i]);
    first.merge(second);
    ASSERT_EQ(first, scope) << "folding depends on the grouping, sequence " << sequence << ": " << describe(scope)
                            << " against " << describe(first);

    SCOPED_TRACE("sequence " + std::to_string(sequence) + ": " + describe(scope));
    if (changes.empty()) {
      ASSERT_TRUE(scope.isEmpty()) << "reads alone need no scan";
      ++noScans;
      continue;
    }
    ASSERT_FALSE(scope.isEmpty());
    if (scope.isWholeTarget()) {
      ++wholeScans;
      continue;
    }
    // Each scan whose path is gone gets occ's "Path not found", and its
    // fallback takes its place, until every path scanned exists.
    scanScope ran = scope;
    for (bool missing = true; missing && !ran.isWholeTarget();) {
      missing = false;
      for (const auto& scan : ran.scans()) {
        if (fs::exists(data + scan.nextcloudPath())) continue;
        auto next = ran.afterPathNotFound(scan.nextcloudPath());
        ASSERT_TRUE(next) << scan.nextcloudPath() << " is gone and its fallback changes nothing";
        ran = *next;
        ++fallbacks;
        missing = true;
        break;
      }
    }
    if (ran.isWholeTarget()) {
      ++wholeScans;
      continue;
    }
    const auto scans = ran.scans();
    ASSERT_FALSE(scans.empty());
    ASSERT_LE(scans.size(), scanScope::MAX_SCANS);
    for (const auto& scan : scans) {
      if (scan.isShallow()) ++shallowScans;
      if (scan.isEntry()) ++entryScans;
    }
    for (const auto& c : changes) {
      // What is gone again was made good by the change that took it away.
      // A gone entry's folder that is a file now was replaced, and the new
      // file's own change covers the folder's old rows.
      const fs::path& stillThere = c.kind == changeKind::removed ? c.entry.parent_path() : c.entry;
      if (!fs::exists(stillThere) || (c.kind == changeKind::removed && !fs::is_directory(stillThere))) continue;
      bool covered = false;
      for (const auto& scan : scans) covered = covered || covers(scan, data + scan.nextcloudPath(), c);
      ASSERT_TRUE(covered) << c.entry << " (" << static_cast<int>(c.kind) << ") is not covered by "
                           << describe(ran) << linesRead;
    }
  }
  // Neither trivially wide nor trivially narrow: the sequences reach all.
  EXPECT_GT(entryScans, 20);
  EXPECT_GT(shallowScans, 10);
  EXPECT_GT(noScans, 5);
  EXPECT_LT(fallbacks, 40) << "a gone entry's scan is mostly dropped before it runs";
  if (!barsInNames) {
    EXPECT_EQ(wholeScans, 0) << "plain names never need the whole target";
  }
}

TEST(ScanScopeProperty, FoldedScopeCoversEveryChangedEntry) { checkThatScopesCoverEveryChange(false); }

TEST(ScanScopeProperty, NamesWithABarStillGetCovered) { checkThatScopesCoverEveryChange(true); }

}  // namespace
