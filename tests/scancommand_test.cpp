// The scan command is checked by its outcome: the real /bin/sh runs it with
// the docker stand-in first on PATH, and the argv the stand-in received must
// be exactly the words Nextcloud's occ is meant to get.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "testsupport.h"
#include "usermanager.h"

extern char** environ;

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
  TempDir log;
  std::vector<std::string> env = {
      std::string("PATH=") + QUILLMERE_STANDINS_DIR + ":/usr/bin:/bin",
      "QUILLMERE_DOCKER_LOG=" + log.path().string(),
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = "cd " + workDir.path().string() + " || exit 99\n" + command;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  Argv recorded;
  int records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log.path())) {
    if (entry.path().extension() != ".argv") continue;
    ++records;
    std::string bytes = readFile(entry.path().string());
    for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      recorded.push_back(bytes.substr(start, end - start));
  }
  EXPECT_LE(records, 1) << "docker ran more than once";
  return recorded;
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
