#include "configfilemanager.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "testsupport.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string CONTAINER_LINE = "NEXTCLOUD_CONTAINER_NAME=web\n";
const std::string LOADED = "Config file loaded successfuly\n";

struct LineCase {
  std::string name;
  std::string lines;  // follows CONTAINER_LINE in the file
  std::string out;    // expected stdout after the container line's echo
  std::string err;
  std::map<std::string, std::string> stored;
  std::vector<std::string> absent;
};

TEST(ConfigFile, LineShapes) {
  const LineCase cases[] = {
      {"setting", "A=1\n", "A=1\n\n" + LOADED, "", {{"A", "1"}}, {}},
      {"no final newline", "A=1", "A=1\n" + LOADED, "", {{"A", "1"}}, {}},
      {"comment", "#A=1\n", "#A=1\n\n" + LOADED, "", {}, {"#A", "A"}},
      {"empty line stores nothing", "\nA=1\n", "\nA=1\n\n" + LOADED, "", {{"A", "1"}}, {""}},
      {"trailing equals", "A=\n", "A=\n\n" + LOADED, "Invalid line: A=\n", {}, {"A"}},
      {"second equals last", "A=1=\n", "A=1=\n\n" + LOADED, "", {{"A", "1"}}, {}},
      {"double equals", "A==\n", "A==\n\n" + LOADED, "", {{"A", ""}}, {}},
      {"three fields", "A=1=2\n", "A=1=2\n\n" + LOADED, "Invalid line: A=1=2\n", {}, {"A"}},
      {"empty key", "=v\n", "=v\n\n" + LOADED, "", {{"", "v"}}, {}},
      {"first value wins", "A=1\nA=2\n", "A=1\nA=2\n\n" + LOADED, "", {{"A", "1"}}, {}},
      {"spaces kept", " A = 1 \n", " A = 1 \n\n" + LOADED, "", {{" A ", " 1 "}}, {"A"}},
      {"carriage return kept", "A=1\r\n", "A=1\r\n\n" + LOADED, "", {{"A", "1\r"}}, {}},
      {"indented hash is no comment",
       "  # note\n",
       "  # note\n\n" + LOADED,
       "Invalid line:   # note\n",
       {},
       {}},
      {"late hash is no comment", "A=1#x\n", "A=1#x\n\n" + LOADED, "", {{"A", "1#x"}}, {}},
      {"no equals", "junk\n", "junk\n\n" + LOADED, "Invalid line: junk\n", {}, {"junk"}},
      {"NUL byte kept",
       std::string("A=x\0y\n", 6),
       std::string("A=x\0y\n\n", 7) + LOADED,
       "",
       {{"A", std::string("x\0y", 3)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("quillmere.config"), CONTAINER_LINE + c.lines);
    CaptureStdout();
    CaptureStderr();
    configfilemanager config(dir.file("quillmere.config"));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(out, CONTAINER_LINE + c.out);
    EXPECT_EQ(config.getValue("NEXTCLOUD_CONTAINER_NAME"), "web");
    for (const auto& [key, value] : c.stored) EXPECT_EQ(config.getValue(key), value) << key;
    for (const auto& key : c.absent) EXPECT_THROW(config.getValue(key), std::out_of_range) << key;
  }
}

TEST(ConfigFile, ContainerNameMayBeEmptyOrAlone) {
  for (std::string content : {"NEXTCLOUD_CONTAINER_NAME==", "NEXTCLOUD_CONTAINER_NAME=web"}) {
    TempDir dir;
    writeFile(dir.file("quillmere.config"), content);
    CaptureStdout();
    configfilemanager config(dir.file("quillmere.config"));
    EXPECT_EQ(GetCapturedStdout(), content + "\n" + LOADED);
  }
}

TEST(ConfigFile, AbsentKeyThrowsAndLeavesStoreAlone) {
  TempDir dir;
  writeFile(dir.file("quillmere.config"), CONTAINER_LINE);
  CaptureStdout();
  configfilemanager config(dir.file("quillmere.config"));
  GetCapturedStdout();
  EXPECT_THROW(config.getValue("NEXTCLOUD_USERS"), std::out_of_range);
  EXPECT_THROW(config.getValue("NEXTCLOUD_USERS"), std::out_of_range);
  EXPECT_EQ(config.getValue("NEXTCLOUD_CONTAINER_NAME"), "web");
}

struct FatalCase {
  std::string name;
  std::optional<std::string> content;  // nothing: no such file
  std::string stderrLine;              // regex for the whole of stderr
  bool directory = false;              // the path is a directory
};

TEST(ConfigFileDeathTest, FatalCasesExitWithStatusOne) {
  TempDir dir;
  const std::string path = dir.file("quillmere.config");
  const FatalCase cases[] = {
      {"missing file", std::nullopt, "^File not exits: " + path + "\n$"},
      {"a directory", std::nullopt, "^File not exits: " + path + "\n$", true},
      {"empty file", "", "^The container's name not added\n$"},
      {"no container key", "NEXTCLOUD_USERS=alice\n", "^The container's name not added\n$"},
      {"container value missing", "NEXTCLOUD_CONTAINER_NAME=\n",
       "^Invalid line: NEXTCLOUD_CONTAINER_NAME=\nThe container's name not added\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.directory) std::filesystem::create_directory(path);
    if (c.content) writeFile(path, *c.content);
    EXPECT_EXIT(configfilemanager{path}, testing::ExitedWithCode(1), c.stderrLine);
  }
}

}  // namespace
