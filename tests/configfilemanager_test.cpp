/*
 * Checks how configuration text turns into keys, values, warnings and kept lines, and which paths
 * can be read as a configuration at all. Most cases build a configfilemanager straight from a
 * string, so they touch no disk and can hold bytes such as NUL or a bare carriage return. The last
 * test goes through readConfigFile instead, with real files in a TempDir, and looks at either the
 * config it yields or its error text.
 */
#include "configfilemanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// `stored` is the complete set of keys the text may yield, while `absent` names keys that must
// give nullopt and not an empty value. `warnings` is compared whole, so an extra warning or
// another order fails too.
struct LineCase {
  std::string name;
  std::string text;
  std::map<std::string, std::string> stored;
  std::vector<std::string> absent;
  std::vector<std::string> warnings;
};

TEST(ConfigFile, LineShapes) {
  const LineCase cases[] = {
      {"setting", "A=1\n", {{"A", "1"}}, {}, {}},
      {"no final newline", "A=1", {{"A", "1"}}, {}, {}},
      {"comment", "#A=1\n", {}, {"#A", "A"}, {}},
      {"empty line stores nothing", "\nA=1\n", {{"A", "1"}}, {""}, {}},
      {"nothing after the equals sign is an empty value", "A=\n", {{"A", ""}}, {}, {}},
      {"a value holds every further equals sign", "A=1=2\nB=x=\n", {{"A", "1=2"}, {"B", "x="}}, {}, {}},
      {"php's -d option", "C=php -d memory_limit=512M occ\n", {{"C", "php -d memory_limit=512M occ"}}, {}, {}},
      {"the old way to write an empty value still means one",
       "A==\n",
       {{"A", ""}},
       {},
       {}},
      {"empty key", "=v\n", {{"", "v"}}, {}, {}},
      {"first value wins", "A=1\nA=2\n", {{"A", "1"}}, {}, {"Repeated key, its first value is kept: A=2"}},
      {"spaces kept", " A = 1 \n", {{" A ", " 1 "}}, {"A"}, {}},
      {"a final carriage return is dropped",
       "A=1\r\nB=2\n",
       {{"A", "1"}, {"B", "2"}},
       {},
       {"Carriage return dropped at the end of: A=1"}},
      {"an inner carriage return stays", "A=1\r2\n", {{"A", "1\r2"}}, {}, {}},
      {"a comment's carriage return", "#x\r\n", {}, {"#x"}, {"Carriage return dropped at the end of: #x"}},
      {"indented hash is no comment", "  # note\n", {}, {"  # note"}, {"Invalid line:   # note"}},
      {"late hash is no comment", "A=1#x\n", {{"A", "1#x"}}, {}, {}},
      {"no equals", "junk\n", {}, {"junk"}, {"Invalid line: junk"}},
      {"NUL byte kept", std::string("A=x\0y\n", 6), {{"A", std::string("x\0y", 3)}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const configfilemanager config(c.text);
    for (const auto& [key, value] : c.stored) EXPECT_EQ(config.find(key), value) << key;
    for (const auto& key : c.absent) EXPECT_EQ(config.find(key), std::nullopt) << key;
    EXPECT_EQ(config.warnings(), c.warnings);
    // `stored` is a map and gives its keys sorted, so the manager's keys are sorted to match. This
    // catches what the lookups above cannot: a key nobody expected, or a repeated one listed
    // twice. For A=1 then A=2, keys() must hold a single A.
    std::vector<std::string> keys;
    for (const auto& [key, value] : c.stored) keys.push_back(key);
    std::vector<std::string> inOrder = config.keys();
    std::sort(inOrder.begin(), inOrder.end());
    EXPECT_EQ(inOrder, keys);
  }
}

TEST(ConfigFile, LinesAreKeptAsReadForTheEcho) {
  // Splitting at each newline leaves an empty last line after a final one, so this text gives
  // three lines. The carriage return that the stored value loses is still in the line.
  EXPECT_EQ(configfilemanager("A=1\r\n#c\n").lines(), (std::vector<std::string>{"A=1\r", "#c", ""}));
  EXPECT_EQ(configfilemanager("A=1").lines(), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(configfilemanager("").lines(), (std::vector<std::string>{""}));
  EXPECT_EQ(configfilemanager("B=2\nA=1\n").keys(), (std::vector<std::string>{"B", "A"}));
}

TEST(ConfigFile, ReadsARegularFileOnly) {
  TempDir dir;
  const std::string path = dir.file("quillmere.config");
  {
    configFileRead read = readConfigFile(path);
    EXPECT_FALSE(read.config);
    EXPECT_EQ(read.error, "File not exits: " + path);
  }
  writeFile(path, "A=1\n");
  {
    configFileRead read = readConfigFile(path);
    ASSERT_TRUE(read.config) << read.error;
    EXPECT_EQ(read.config->find("A"), "1");
  }
  // The same path serves for each kind of file, so the previous one has to go first: a directory
  // cannot be made over a regular file, and mkfifo fails on a name that exists.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(readConfigFile(path).error, "The configuration file is not a regular file: " + path);
  std::filesystem::remove(path);
  // A FIFO with no writer: reading it would wait for ever.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  configFileRead read = readConfigFile(path);
  EXPECT_FALSE(read.config);
  EXPECT_EQ(read.error, "The configuration file is not a regular file: " + path);
}

}  // namespace
