// The scope of a scan: which folder of a user's files the journal lines read
// since the last scan say must be rescanned, and whether its own entries are
// enough. A scope may only ever be wider than the change, never narrower.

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
// of it: "folder /alice/files/Docs shallow", "whole", "whole no-path", ...
std::string describe(const scanScope& scope) {
  std::string text = scope.isEmpty()         ? std::string("empty")
                     : scope.isWholeTarget() ? std::string("whole")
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

TEST(ScanScope, OneLineGivesTheParentOfWhatItChanged) {
  const LineCase cases[] = {
      {"a write", "alice", "pwrite_send|ok|" + FILES + "/Docs/a.txt", "folder /alice/files/Docs shallow"},
      {"create_file's own fields", "alice",
       "create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/Docs/a.txt",
       "folder /alice/files/Docs shallow"},
      {"a file at the top", "alice", "pwrite_send|ok|" + FILES + "/r.txt", "folder /alice/files shallow"},
      {"the share's root itself", "alice", "create_file|ok|0x81|dir|open|" + FILES,
       "folder /alice/files shallow"},
      {"a deep folder made", "alice", "mkdirat|ok|" + FILES + "/a/b/c/d",
       "folder /alice/files/a/b/c shallow"},
      {"a rename across folders", "alice",
       "renameat|ok|" + FILES + "/Docs/x/a.txt|" + FILES + "/Docs/y/z/a.txt", "folder /alice/files/Docs"},
      {"a rename across top folders", "alice",
       "renameat|ok|" + FILES + "/Docs/a.txt|" + FILES + "/Photos/a.txt", "folder /alice/files"},
      {"a rename within one folder", "alice", "renameat|ok|" + FILES + "/Docs/a.txt|" + FILES + "/Docs/b.txt",
       "folder /alice/files/Docs"},
      {"a hard link", "alice", "linkat|ok|" + FILES + "/Docs/a|" + FILES + "/Docs/b",
       "folder /alice/files/Docs"},
      {"a symlink's text is not a path of hers", "alice", "symlinkat|ok|../a.txt|" + FILES + "/Docs/l",
       "folder /alice/files/Docs shallow"},
      {"a final newline", "alice", "pwrite_send|ok|" + FILES + "/Docs/a.txt\n",
       "folder /alice/files/Docs shallow"},
      {"the line ends at a NUL", "alice",
       "pwrite_send|ok|" + FILES + "/Docs/a" + std::string(1, '\0') + "|" + FILES + "/Other/b",
       "folder /alice/files/Docs shallow"},
      {"spaces, quotes and $( )", "alice", "pwrite_send|ok|" + FILES + "/it's \"a\" $(touch x)/f g",
       "folder /alice/files/it's \"a\" $(touch x) shallow"},
      // A "|" in a name cuts the field. The part before the cut lies in an
      // ancestor of the real folder, so the scan must reach into it.
      {"a bar in a file's name", "alice", "pwrite_send|ok|" + FILES + "/Docs/we|ird.txt",
       "folder /alice/files/Docs"},
      {"a bar in a folder's name", "alice", "pwrite_send|ok|" + FILES + "/Do|cs/a.txt",
       "folder /alice/files"},
      {"a cut tail that looks like a path of hers", "alice",
       "pwrite_send|ok|" + FILES + "/a|" + FILES + "/b/c/d.txt", "folder /alice/files"},
      // Fields outside her files are ignored; with nothing left, her whole
      // storage is scanned, and the line says why.
      {"another user's files", "alice", "pwrite_send|ok|" + DATA + "/bob/files/a.txt", "whole no-path"},
      {"a relative path", "alice", "pwrite_send|ok|alice/files/Docs/a.txt", "whole no-path"},
      {"her cache", "alice", "pwrite_send|ok|" + DATA + "/alice/cache/x", "whole no-path"},
      {"her trash bin", "alice", "unlinkat|ok|" + DATA + "/alice/files_trashbin/files/a.txt",
       "whole no-path"},
      {"her user folder above files", "alice", "pwrite_send|ok|" + DATA + "/alice", "whole no-path"},
      {"no path at all", "alice", "offload_write_send|ok|", "whole no-path"},
      {"only the prefix", "alice", "", "whole no-path"},
      {"a foreign path beside hers", "alice", "renameat|ok|/tmp/a.txt|" + FILES + "/Docs/a.txt",
       "folder /alice/files/Docs shallow"},
      // A path that could climb out of her files or alias another folder.
      {"..", "alice", "pwrite_send|ok|" + FILES + "/Docs/../../bob/files/a.txt", "whole"},
      {"a final ..", "alice", "mkdirat|ok|" + FILES + "/Docs/..", "whole"},
      {"//", "alice", "pwrite_send|ok|" + FILES + "//a.txt", "whole"},
      {"/./", "alice", "pwrite_send|ok|" + FILES + "/./a.txt", "whole"},
      {"a trailing /", "alice", "mkdirat|ok|" + FILES + "/Docs/", "whole"},
      {"one bad path among good ones", "alice", "renameat|ok|" + FILES + "/a|" + FILES + "/b/../c", "whole"},
      // Names that are never scoped keep today's command.
      {"a group folder", "__groupfolders/1", "pwrite_send|ok|" + DATA + "/__groupfolders/1/a.txt", "whole"},
      {"a name with the group-folder marker", "x__groupfolder",
       "pwrite_send|ok|" + DATA + "/x__groupfolder/files/a", "whole"},
      {"an empty name", "", "pwrite_send|ok|" + DATA + "//files/a", "whole"},
      {".", ".", "pwrite_send|ok|" + DATA + "/./files/a", "whole"},
      {"..", "..", "pwrite_send|ok|" + DATA + "/../files/a", "whole"},
      {"a name with a /", "a/b", "pwrite_send|ok|" + DATA + "/a/b/files/a", "whole"},
      {"another user", "bob", "pwrite_send|ok|" + DATA + "/bob/files/Docs/a",
       "folder /bob/files/Docs shallow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(scopeOf(c.operationAndFields, c.target)), c.expected);
  }
}

TEST(ScanScope, TheSettingDecidesWhereHerFilesAre) {
  const std::string write = "pwrite_send|ok|" + FILES + "/Docs/a.txt";
  EXPECT_EQ(describe(scopeOf(write, "alice", "")), "whole") << "no setting: today's scans";
  EXPECT_EQ(describe(scopeOf(write, "alice", normaliseDataDirectory(DATA + "/"))),
            "folder /alice/files/Docs shallow");
  EXPECT_EQ(describe(scopeOf(write, "alice", normaliseDataDirectory(DATA + "///"))),
            "folder /alice/files/Docs shallow");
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

TEST(ScanScope, LinesFoldIntoTheirDeepestCommonFolder) {
  const FoldCase cases[] = {
      {"nothing", {}, "empty"},
      {"a new file: create and write",
       {"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/Docs/a",
        "pwrite_send|ok|" + FILES + "/Docs/a"},
       "folder /alice/files/Docs shallow"},
      {"20 files in one folder", std::vector<std::string>(20, "pwrite_send|ok|" + FILES + "/Docs/a"),
       "folder /alice/files/Docs shallow"},
      {"a folder made: mkdirat and its open",
       {"mkdirat|ok|" + FILES + "/Docs", "create_file|ok|0x80|dir|create|" + FILES + "/Docs"},
       "folder /alice/files shallow"},
      {"two folders",
       {"pwrite_send|ok|" + FILES + "/Docs/A/a", "pwrite_send|ok|" + FILES + "/Docs/B/b"},
       "folder /alice/files/Docs"},
      {"a folder and its subfolder",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "/Docs/B/b"},
       "folder /alice/files/Docs"},
      {"Doc and Docs",
       {"pwrite_send|ok|" + FILES + "/Doc/a", "pwrite_send|ok|" + FILES + "/Docs/b"},
       "folder /alice/files"},
      {"a rename after a write in its folder",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "renameat|ok|" + FILES + "/Docs/a|" + FILES + "/Docs/b"},
       "folder /alice/files/Docs"},
      {"a line without a path among good ones",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|/elsewhere/b",
        "pwrite_send|ok|" + FILES + "/Docs/c"},
       "whole no-path"},
      {"a bad path among good ones",
       {"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "//b"},
       "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(fold(c.operations)), c.expected);
  }
}

// What smbd 4.17 wrote under dist/smb.conf.example for each smbclient
// command, one session each: the fields after the prefix, byte for byte.
TEST(ScanScope, LinesThatARealSmbdWroteForEachClientCommand) {
  const FoldCase cases[] = {
      {"ls",
       {"create_file|ok|0x81|dir|open|" + FILES, "create_file|ok|0x80|dir|open|" + FILES},
       "folder /alice/files shallow"},
      {"put r.txt",
       {"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/r.txt",
        "pwrite_send|ok|" + FILES + "/r.txt"},
       "folder /alice/files shallow"},
      {"mkdir Docs",
       {"mkdirat|ok|" + FILES + "/Docs", "create_file|ok|0x80|dir|create|" + FILES + "/Docs"},
       "folder /alice/files shallow"},
      {"put r.txt Docs/a.txt",
       {"create_file|ok|0x12019f|file|overwrite_if|" + FILES + "/Docs/a.txt",
        "pwrite_send|ok|" + FILES + "/Docs/a.txt"},
       "folder /alice/files/Docs shallow"},
      {"rename Docs/a.txt Docs/b.txt",
       {"create_file|ok|0x10000|file|open|" + FILES + "/Docs/a.txt",
        "renameat|ok|" + FILES + "/Docs/a.txt|" + FILES + "/Docs/b.txt"},
       "folder /alice/files/Docs"},
      {"rename Docs/b.txt c.txt",
       {"create_file|ok|0x10000|file|open|" + FILES + "/Docs/b.txt",
        "renameat|ok|" + FILES + "/Docs/b.txt|" + FILES + "/c.txt"},
       "folder /alice/files"},
      {"rename Docs Docs2",
       {"create_file|ok|0x10000|file|open|" + FILES + "/Docs",
        "renameat|ok|" + FILES + "/Docs|" + FILES + "/Docs2"},
       "folder /alice/files"},
      {"del c.txt",
       {"create_file|ok|0x81|dir|open|" + FILES, "create_file|ok|0x10000|file|open|" + FILES + "/c.txt",
        "unlinkat|ok|" + FILES + "/c.txt"},
       "folder /alice/files shallow"},
      {"rmdir Docs2/Sub",
       {"create_file|ok|0x10000|dir|open|" + FILES + "/Docs2/Sub", "unlinkat|ok|" + FILES + "/Docs2/Sub"},
       "folder /alice/files/Docs2 shallow"},
      {"cd Docs2; ls",
       {"create_file|ok|0x80|dir|open|" + FILES + "/Docs2",
        "create_file|ok|0x81|dir|open|" + FILES + "/Docs2"},
       "folder /alice/files shallow"},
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
  // A retry keeps the failed scan's folder, widened by what came meanwhile.
  scanScope retry = folder;
  retry.merge(scopeOf("pwrite_send|ok|" + FILES + "/Photos/p.jpg"));
  EXPECT_EQ(describe(retry), "folder /alice/files");
  // Scopes gathered for different users never narrow either.
  scanScope mixed = folder;
  mixed.merge(scopeOf("pwrite_send|ok|" + DATA + "/bob/files/Docs/a", "bob"));
  EXPECT_TRUE(mixed.isWholeTarget());
}

// --- Property: the folded scope covers every change -------------------------
//
// Random sequences of what SMB clients do run on a real tree, each rendered
// as the lines smbd's full_audit writes for it (the operations and field
// layouts that Samba 4.17 logs under dist/smb.conf.example). After each
// sequence, every changed entry's parent must lie inside the scanned folder,
// and be that folder when the scan is shallow.

// True when `inner` is `outer` or lies below it, compared by components.
bool isInside(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

class auditedTree {
 public:
  auditedTree(const fs::path& files, std::uint32_t seed, bool barsInNames)
      : files_(files), random_(seed), barsInNames_(barsInNames) {}

  // Runs one random operation on the tree, appending its audit lines and the
  // entries it changed (including every entry under a moved folder).
  void step(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    switch (std::uniform_int_distribution<int>(0, 6)(random_)) {
      case 0:
        createFile(lines, changed);
        break;
      case 1:
        rewriteFile(lines, changed);
        break;
      case 2:
        makeFolder(lines, changed);
        break;
      case 3:
      case 4:
        rename(lines, changed);
        break;
      case 5:
        remove(lines, changed);
        break;
      default:
        // A client that lists a folder opens it; nothing changes.
        lines.push_back(audit("create_file|ok|0x81|dir|open|" + pick(folders()).string()));
    }
  }

 private:
  std::string audit(const std::string& fields) { return auditLine(fields); }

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

  void createFile(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    fs::path file = freshName(pick(folders()));
    ::writeFile(file, "");
    lines.push_back(audit("create_file|ok|0x12019f|file|overwrite_if|" + file.string()));
    if (random_() % 2) lines.push_back(audit("pwrite_send|ok|" + file.string()));
    changed.push_back(file);
  }

  void rewriteFile(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    auto files = entries(false, true);
    if (files.empty()) return createFile(lines, changed);
    fs::path file = pick(files);
    ::writeFile(file, "more");
    lines.push_back(audit("create_file|ok|0x12019f|file|open|" + file.string()));
    lines.push_back(audit("pwrite_send|ok|" + file.string()));
    changed.push_back(file);
  }

  void makeFolder(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    fs::path folder = freshName(pick(folders()));
    fs::create_directory(folder);
    lines.push_back(audit("mkdirat|ok|" + folder.string()));
    lines.push_back(audit("create_file|ok|0x80|dir|create|" + folder.string()));
    changed.push_back(folder);
  }

  // A file or a folder, into another folder or within its own one.
  void rename(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    auto all = entries(true, true);
    all.erase(all.begin());  // the share's root cannot move
    if (all.empty()) return makeFolder(lines, changed);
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
    changed.push_back(from);
    changed.push_back(to);
    if (fs::is_directory(to))
      for (const auto& entry : fs::recursive_directory_iterator(to)) changed.push_back(entry.path());
  }

  // A client deletes a folder entry by entry, deepest first.
  void remove(std::vector<std::string>& lines, std::vector<fs::path>& changed) {
    auto all = entries(true, true);
    all.erase(all.begin());
    if (all.empty()) return createFile(lines, changed);
    fs::path victim = pick(all);
    std::vector<fs::path> doomed = {victim};
    if (fs::is_directory(victim))
      for (const auto& entry : fs::recursive_directory_iterator(victim)) doomed.push_back(entry.path());
    std::sort(doomed.rbegin(), doomed.rend());  // children sort after their folder
    for (const auto& entry : doomed) {
      lines.push_back(audit("create_file|ok|0x10000|file|open|" + entry.string()));
      fs::remove(entry);
      lines.push_back(audit("unlinkat|ok|" + entry.string()));
      changed.push_back(entry);
    }
  }

  fs::path files_;
  std::mt19937 random_;
  bool barsInNames_;
};

void checkThatScopesCoverEveryChange(bool barsInNames) {
  // The tree sits where the lines say it is, so that the paths rendered are
  // exactly the real ones: a data directory inside a temp dir.
  TempDir root;
  const std::string data = normaliseDataDirectory((root.path() / "srv/nextcloud/data/").string());
  const fs::path files = fs::path(data) / "alice/files";
  fs::create_directories(files);

  int shallowScans = 0, wholeScans = 0;
  for (std::uint32_t sequence = 0; sequence < 300; ++sequence) {
    auditedTree tree(files, 20261222 + sequence, barsInNames);
    std::vector<std::string> lines;
    std::vector<fs::path> changed;
    int steps = 1 + static_cast<int>(sequence % 6);
    for (int i = 0; i < steps; ++i) tree.step(lines, changed);

    std::vector<scanScope> parts;
    for (const auto& line : lines) parts.push_back(scanScope::fromJournalLine(line, "alice", data));
    scanScope scope;
    for (const auto& part : parts) scope.merge(part);
    scanScope backwards;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) backwards.merge(*it);
    ASSERT_EQ(scope, backwards) << "folding depends on the order, sequence " << sequence;

    SCOPED_TRACE("sequence " + std::to_string(sequence) + ": " + describe(scope));
    ASSERT_FALSE(scope.isEmpty());
    if (scope.isWholeTarget()) {
      ++wholeScans;
      continue;
    }
    // Nextcloud's "/alice/files/..." is the data directory's "alice/files/...".
    const fs::path scanned = data + scope.nextcloudPath();
    if (scope.isShallow()) ++shallowScans;
    for (const auto& entry : changed) {
      fs::path parent = entry.parent_path();
      ASSERT_TRUE(isInside(parent, scanned)) << entry << " is outside the scan of " << scanned;
      if (scope.isShallow()) {
        ASSERT_EQ(parent, scanned) << entry << " is below the shallow scan of " << scanned;
      }
    }
  }
  // Neither trivially wide nor trivially narrow: the sequences reach both.
  EXPECT_GT(shallowScans, 20);
  if (!barsInNames) {
    EXPECT_EQ(wholeScans, 0) << "plain names never need the whole target";
  }
}

TEST(ScanScopeProperty, FoldedScopeCoversEveryChangedEntry) { checkThatScopesCoverEveryChange(false); }

TEST(ScanScopeProperty, NamesWithABarStillGetCovered) { checkThatScopesCoverEveryChange(true); }

}  // namespace
