// The scan command is checked by its outcome: the real /bin/sh runs it with
// the docker stand-in first on PATH, and the argv the stand-in received must
// be exactly the words Nextcloud's occ is meant to get.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>

#include "recordedshell.h"
#include "testsupport.h"
#include "usermanager.h"

namespace {

using Argv = std::vector<std::string>;

std::unique_ptr<configfilemanager> loadConfig(const TempDir& dir, const std::string& container) {
  writeFile(dir.file("quillmere.config"), "NEXTCLOUD_CONTAINER_NAME=" + container + "\n");
  testing::internal::CaptureStdout();
  auto config = std::make_unique<configfilemanager>(dir.file("quillmere.config"));
  testing::internal::GetCapturedStdout();
  return config;
}

// Runs `command` through /bin/sh -c in `workDir` and returns the argv that
// the docker stand-in recorded; an empty list when docker never ran.
Argv runAndRecord(const std::string& command, const TempDir& workDir) {
  RecordedShellRun run = runWithRecordingDocker(command, workDir.path().string());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_LE(run.dockerArgvs.size(), 1u) << "docker ran more than once";
  return run.dockerArgvs.empty() ? Argv{} : run.dockerArgvs.front();
}

Argv userScan(const std::string& path) {
  return {"exec", "--user", "www-data", "web", "/var/www/html/occ", "files:scan", "--path=" + path};
}

Argv groupfolderScan(const std::string& id) {
  return {"exec", "--user", "www-data", "web", "/var/www/html/occ", "groupfolder:scan", "--", id};
}

struct CommandCase {
  std::string name;
  Argv argv;
};

TEST(ScanCommand, EveryNameReachesOccAsExactlyOneArgument) {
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
      {"__groupfolders/12", groupfolderScan("12")},
      {"__groupfolders/--all", groupfolderScan("--all")},
      {"__groupfolders/-h", groupfolderScan("-h")},
      {"__groupfolders/1'; touch pwned; '", groupfolderScan("1'; touch pwned; '")},
      {"__groupfolders/12\n", groupfolderScan("12")},
      {"__groupfolders/", groupfolderScan("__groupfolders")},
      {"__groupfolders/12/docs", groupfolderScan("docs")},
      {"__groupfolders/12/docs/", groupfolderScan("docs")},
      {"x__groupfolder", groupfolderScan("x__groupfolder")},
      {"__GroupFolders/3", userScan("__GroupFolders/3")},
  };
  TempDir config;
  auto store = loadConfig(config, "web");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    TempDir workDir;
    std::string command = userManager::getScanCommandFromUser(c.name, *store);
    EXPECT_EQ(runAndRecord(command, workDir), c.argv) << command;
    EXPECT_FALSE(std::filesystem::exists(workDir.file("pwned"))) << "the name ran as shell code";
  }
}

TEST(ScanCommand, ContainerNameIsInsertedOnce) {
  TempDir config;
  auto store = loadConfig(config, "c%1%");
  TempDir workDir;
  Argv argv = runAndRecord(userManager::getScanCommandFromUser("alice", *store), workDir);
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[3], "c%1%");
}

TEST(ScanCommand, FinalNewlineStaysOutsideTheQuotes) {
  TempDir config;
  auto store = loadConfig(config, "web");
  EXPECT_EQ(userManager::getScanCommandFromUser("bob\n", *store),
            "docker exec --user www-data web /var/www/html/occ files:scan --path='bob'\n");
  EXPECT_EQ(userManager::getScanCommandFromUser("__groupfolders/12", *store),
            "docker exec --user www-data web /var/www/html/occ groupfolder:scan -- '12'");
}

}  // namespace
