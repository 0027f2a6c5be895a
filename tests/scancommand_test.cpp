// The scan command, of a whole target or scoped to a folder, is checked by
// its outcome: the real /bin/sh runs it with the docker stand-in first on
// PATH, and the argv the stand-in received must be exactly the words
// Nextcloud's occ is meant to get.

#include "scancommand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "recordedshell.h"
#include "scanscope.h"
#include "testsupport.h"

namespace {

using Argv = std::vector<std::string>;

// Sets no NEXTCLOUD_OCC_COMMAND, so the default docker command applies and the container's name
// lands in it as a word of its own.
configfilemanager configWithContainer(const std::string& container) {
  return configfilemanager("NEXTCLOUD_CONTAINER_NAME=" + container + "\n");
}

// Runs `command` through /bin/sh -c in `workDir` and returns the argv that
// the docker stand-in recorded; an empty list when docker never ran.
Argv runAndRecord(const std::string& command, const TempDir& workDir) {
  RecordedShellRun run = runWithRecordingDocker(command, workDir.path().string());
  // These are EXPECT and not ASSERT checks because ASSERT needs a function that returns void; a
  // failed run is noted and the argv is still returned for comparison.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_LE(run.dockerArgvs.size(), 1u) << "docker ran more than once";
  return run.dockerArgvs.empty() ? Argv{} : run.dockerArgvs.front();
}

// The words after "docker" in the default command, for a container named web. The path is joined
// to --path= in one element, so a name that the shell split would show up as extra elements.
Argv userScan(const std::string& path) {
  return {"exec", "--user", "www-data", "web", "/var/www/html/occ", "files:scan", "--path=" + path};
}

// The "--" ends occ's options, so what follows can be read as the id and not as an option.
Argv groupfolderScan(const std::string& id) {
  return {"exec", "--user", "www-data", "web", "/var/www/html/occ", "groupfolder:scan", "--", id};
}

struct CommandCase {
  std::string name;
  Argv argv;
};

TEST(ScanCommand, EveryNameReachesOccAsExactlyOneArgument) {
  // A name comes out byte for byte as it went in, quotes, shell code and invalid UTF-8 included,
  // except for one final newline: "bob\n" arrives as "bob" and "a\n\n" as "a\n", while "bob\r" and
  // the inner newline of "a\nb" stay. A %1% in a name is not a placeholder, because the container
  // is inserted into the template and not into the finished command.
  const CommandCase cases[] = {
      {"alice", userScan("alice")},
      {"a b  c", userScan("a b  c")},
      {"it's", userScan("it's")},
      {"''", userScan("''")},
      {"a\"b\\c", userScan("a\"b\\c")},
      {"x; touch pwned", userScan("x; touch pwned")},
      {"$(touch pwned)", userScan("$(touch pwned)")},
      {"`touch pwned`", userScan("`touch pwned`")},
      {"a && touch pwned || touch pwned", userScan("a && touch pwned || touch pwned")},
      {"* ~root $HOME", userScan("* ~root $HOME")},
      {"bob\n", userScan("bob")},
      {"bob\r", userScan("bob\r")},
      {"a\nb", userScan("a\nb")},
      {"a\n\n", userScan("a\n")},
      {"%1%", userScan("%1%")},
      {"\xff\xfe\x80name", userScan("\xff\xfe\x80name")},
      {"-x", userScan("-x")},
      {"--all", userScan("--all")},
      {"", userScan("")},
      // A group folder is exactly "__groupfolders/" and digits; any other
      // name is a user's, and reaches files:scan as one argument.
      {"__groupfolders/12", groupfolderScan("12")},
      {"__groupfolders/01", groupfolderScan("01")},
      {"__groupfolders/--all", userScan("__groupfolders/--all")},
      {"__groupfolders/-h", userScan("__groupfolders/-h")},
      {"__groupfolders/1'; touch pwned; '", userScan("__groupfolders/1'; touch pwned; '")},
      {"__groupfolders/12\n", userScan("__groupfolders/12")},
      {"__groupfolders/", userScan("__groupfolders/")},
      {"__groupfolders/12/docs", userScan("__groupfolders/12/docs")},
      {"x__groupfolder", userScan("x__groupfolder")},
      {"team__groupfolders", userScan("team__groupfolders")},
      {"__GroupFolders/3", userScan("__GroupFolders/3")},
  };
  const configfilemanager store = configWithContainer("web");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    // A new directory for each case, so that a file "pwned" left by one name cannot be blamed on
    // the next.
    TempDir workDir;
    std::string command = wholeTargetScanCommand(c.name, store);
    EXPECT_EQ(runAndRecord(command, workDir), c.argv) << command;
    // The argv alone would not show everything: in "x; touch pwned" a badly quoted name could
    // start a second command next to docker. The shell runs in workDir, so that command would
    // leave its file here.
    EXPECT_FALSE(std::filesystem::exists(workDir.file("pwned"))) << "the name ran as shell code";
  }
}

TEST(ScanCommand, ContainerNameIsInsertedOnce) {
  const configfilemanager store = configWithContainer("c%1%");
  TempDir workDir;
  Argv argv = runAndRecord(wholeTargetScanCommand("alice", store), workDir);
  // Must stop the test if it fails, since the next line indexes the vector. The words are exec,
  // --user, www-data, the container, occ's path, files:scan and --path=alice, which puts the
  // container at index 3.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[3], "c%1%");
}

TEST(ScanCommand, FinalNewlineStaysOutsideTheQuotes) {
  const configfilemanager store = configWithContainer("web");
  // The newline of "bob\n" ends up behind the closing quote, where the shell takes it as the end
  // of the command. That is why the run above sees the argument "bob" without it.
  EXPECT_EQ(wholeTargetScanCommand("bob\n", store),
            "docker exec --user www-data web /var/www/html/occ files:scan --path='bob'\n");
  EXPECT_EQ(wholeTargetScanCommand("__groupfolders/12", store),
            "docker exec --user www-data web /var/www/html/occ groupfolder:scan -- '12'");
}

// --- A scan scoped to an entry or a folder ---------------------------------------------

const std::string DATA = "/srv/nextcloud/data";
// Built from DATA during static initialization, which runs in order of definition within a file,
// so DATA has to stay above it.
const std::string FILES = DATA + "/alice/files";

scanScope scopeOf(const std::string& operationAndFields, const std::string& target = "alice") {
  return scanScope::fromJournalLine(
      "Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|" + target + "|" + operationAndFields, target,
      DATA);
}

// Gathers several changes of alice's into one scope, as if their journal lines had come in before
// her scan began. It starts from an empty scope, which by itself means a scan of the whole target,
// as the case "nothing gathered" shows.
scanScope fold(const std::vector<std::string>& operations) {
  scanScope scope;
  for (const auto& operation : operations) scope.merge(scopeOf(operation));
  return scope;
}

Argv occScan(std::vector<std::string> arguments) {
  Argv argv = {"exec", "--user", "www-data", "web", "/var/www/html/occ"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The first expected start of occ is in argv and the rest in more, so that cases with a single
// scan can leave the last member out.
struct ScopedCommandCase {
  std::string what;
  std::string target;
  scanScope scope;
  Argv argv;
  // Further occ start-ups, in order, for a scope of several scans.
  std::vector<Argv> more = {};
};

TEST(ScopedScanCommand, ThePathReachesOccAsExactlyOneArgument) {
  // A write scans the changed file itself, an unlink scans the parent folder with --shallow
  // because the entry is gone, and a rename needs both: the new path, and the old path's parent. A
  // scope that cannot be used falls back to the whole target, written --path=alice without a
  // leading slash: a path outside the data directory, or alice's scope applied to bob. A group
  // folder is scanned by its id, whatever path changed in it.
  const ScopedCommandCase cases[] = {
      {"one file", "alice", scopeOf("pwrite_send|ok|" + FILES + "/Docs/a.txt"),
       occScan({"files:scan", "--path=/alice/files/Docs/a.txt"})},
      {"a file named like an option", "alice", scopeOf("pwrite_send|ok|" + FILES + "/--all"),
       occScan({"files:scan", "--path=/alice/files/--all"})},
      {"a shallow folder", "alice", scopeOf("unlinkat|ok|" + FILES + "/Docs/a.txt"),
       occScan({"files:scan", "--path=/alice/files/Docs", "--shallow"})},
      {"the top, shallow", "alice", scopeOf("unlinkat|ok|" + FILES + "/a.txt"),
       occScan({"files:scan", "--path=/alice/files", "--shallow"})},
      {"a rename", "alice", scopeOf("renameat|ok|" + FILES + "/Docs/a|" + FILES + "/Docs/b"),
       occScan({"files:scan", "--path=/alice/files/Docs/b"}),
       {occScan({"files:scan", "--path=/alice/files/Docs", "--shallow"})}},
      {"a rename, each path one argument", "alice",
       scopeOf("renameat|ok|" + FILES + "/it's/a|" + FILES + "/$(touch pwned) && touch pwned/b"),
       occScan({"files:scan", "--path=/alice/files/it's", "--shallow"}),
       {occScan({"files:scan", "--path=/alice/files/$(touch pwned) && touch pwned/b"})}},
      {"spaces", "alice", scopeOf("unlinkat|ok|" + FILES + "/My  Docs/a"),
       occScan({"files:scan", "--path=/alice/files/My  Docs", "--shallow"})},
      {"quotes and shell code", "alice",
       scopeOf("unlinkat|ok|" + FILES + "/it's \"$(touch pwned)\" `touch pwned`; touch pwned/a"),
       occScan({"files:scan", "--path=/alice/files/it's \"$(touch pwned)\" `touch pwned`; touch pwned",
                "--shallow"})},
      {"a folder that looks like an option", "alice", scopeOf("unlinkat|ok|" + FILES + "/--all/a"),
       occScan({"files:scan", "--path=/alice/files/--all", "--shallow"})},
      {"a newline in a folder's name", "alice", scopeOf("unlinkat|ok|" + FILES + "/a\nb/c"),
       occScan({"files:scan", "--path=/alice/files/a\nb", "--shallow"})},
      {"the whole target", "alice", scanScope::wholeTarget(), occScan({"files:scan", "--path=alice"})},
      {"nothing gathered", "alice", scanScope(), occScan({"files:scan", "--path=alice"})},
      {"no path field", "alice", scopeOf("pwrite_send|ok|/elsewhere"),
       occScan({"files:scan", "--path=alice"})},
      {"another user's scope", "bob", scopeOf("pwrite_send|ok|" + FILES + "/Docs/a"),
       occScan({"files:scan", "--path=bob"})},
      {"a group folder", "__groupfolders/7",
       scopeOf("pwrite_send|ok|" + DATA + "/__groupfolders/7/a", "__groupfolders/7"),
       occScan({"groupfolder:scan", "--", "7"})},
  };
  const configfilemanager config = configWithContainer("web");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir workDir;
    std::string command = scanCommand(c.target, c.scope, config);
    RecordedShellRun run = runWithRecordingDocker(command, workDir.path().string());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    // Both lists are sorted, so this compares which scans ran and how often. A scan that is
    // missing, doubled or split into other words still fails.
    std::vector<Argv> expected = {c.argv};
    expected.insert(expected.end(), c.more.begin(), c.more.end());
    std::sort(expected.begin(), expected.end());  // the order is the scope's, checked below
    std::sort(run.dockerArgvs.begin(), run.dockerArgvs.end());
    EXPECT_EQ(run.dockerArgvs, expected) << command;
    EXPECT_FALSE(std::filesystem::exists(workDir.file("pwned"))) << "the path ran as shell code";
  }
}

TEST(ScopedScanCommand, ReadsAsTheDocumentedCommandLine) {
  const configfilemanager config = configWithContainer("web");
  EXPECT_EQ(
      scanCommand("alice", scopeOf("pwrite_send|ok|" + FILES + "/Docs/a.txt"), config),
      "docker exec --user www-data web /var/www/html/occ files:scan --path='/alice/files/Docs/a.txt'");
  // Two files changed in the same folder become one shallow scan of that folder in place of two
  // scans of a file.
  EXPECT_EQ(
      scanCommand(
          "alice", fold({"pwrite_send|ok|" + FILES + "/Docs/a", "pwrite_send|ok|" + FILES + "/Docs/b"}), config),
      "docker exec --user www-data web /var/www/html/occ files:scan --path='/alice/files/Docs' --shallow");
  // Changes in different folders stay separate scans, joined with && so that a failed one gives
  // the whole command a failing status. B comes before A although A was merged first, so the order
  // is not that of the changes.
  EXPECT_EQ(
      scanCommand(
          "alice", fold({"pwrite_send|ok|" + FILES + "/A/a", "pwrite_send|ok|" + FILES + "/B/b"}), config),
      "docker exec --user www-data web /var/www/html/occ files:scan --path='/alice/files/B/b' && "
      "docker exec --user www-data web /var/www/html/occ files:scan --path='/alice/files/A/a'");
  // Past MAX_SCANS, the one scan that covers them all.
  std::vector<std::string> many;
  // The "<=" gives MAX_SCANS + 1 folders, F0 onwards, one more than a scope keeps apart. Their
  // common parent is then scanned without --shallow, because the changes lie one level further
  // down.
  for (std::size_t i = 0; i <= scanScope::MAX_SCANS; ++i)
    many.push_back("pwrite_send|ok|" + FILES + "/F" + std::to_string(i) + "/a");
  EXPECT_EQ(scanCommand("alice", fold(many), config),
            "docker exec --user www-data web /var/www/html/occ files:scan --path='/alice/files'");
  // A whole-target scope must give the same bytes as wholeTargetScanCommand, with the final
  // newline and the group folder form included.
  for (const char* name : {"alice", "bob\n", "__groupfolders/3"})
    EXPECT_EQ(scanCommand(name, scanScope::wholeTarget(), config),
              wholeTargetScanCommand(name, config));
}

}  // namespace
