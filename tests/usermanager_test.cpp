/*
 * Adds names to a userManager directly and from configuration text, then checks both what the
 * registry answers and what it prints. Each capture starts before the calls that print and is read
 * after them, so the expected text covers exactly those calls.
 */
#include "usermanager.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

using Names = std::vector<std::string>;

TEST(Registry, AnnouncesANameOnceAndKnowsItFromThenOn) {
  userManager registry;
  captureStdout();
  EXPECT_TRUE(registry.addUser("carol"));
  EXPECT_TRUE(registry.addUser("alice"));
  EXPECT_FALSE(registry.addUser("alice"));
  // The empty string counts as a name: it is announced with nothing after the colon and sorts
  // first in knownTargets.
  EXPECT_TRUE(registry.addUser(""));
  EXPECT_FALSE(registry.addUser("carol"));
  EXPECT_EQ(capturedStdout(), "User added the list: carol\nUser added the list: alice\nUser added the list: \n");
  EXPECT_EQ(registry.knownTargets(), (Names{"", "alice", "carol"})) << "each once, in name order";
  EXPECT_EQ(registry.size(), 3u);
}

// The expected out and err are compared whole, so a missing notice fails a case as surely as an
// extra one.
struct SeedCase {
  std::string name;
  std::string config;
  std::string out;
  std::string err;
};

TEST(Registry, SeedsUsersThenGroupFolders) {
  const std::string container = "NEXTCLOUD_CONTAINER_NAME=web\n";
  const SeedCase cases[] = {
      {"both lists", "NEXTCLOUD_USERS=alice bob\nNEXTCLOUD_GROUPFOLDER_IDS=3 7\n",
       "User added the list: alice\nUser added the list: bob\n"
       "User added the list: __groupfolders/3\nUser added the list: __groupfolders/7\n",
       ""},
      {"two spaces add the empty name", "NEXTCLOUD_USERS=alice  bob\nNEXTCLOUD_GROUPFOLDER_IDS=1\n",
       "User added the list: alice\nUser added the list: \nUser added the list: bob\n"
       "User added the list: __groupfolders/1\n",
       ""},
      {"neither list", "", "",
       "No user added from configuration file\nNo groupfolder added from configuration file\n"},
      {"empty values", "NEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n", "", ""},
      {"a user twice", "NEXTCLOUD_USERS=alice alice\nNEXTCLOUD_GROUPFOLDER_IDS==\n",
       "User added the list: alice\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const configfilemanager config(container + c.config);

    // A new registry for each case: alice occurs in three of them and would be announced only the
    // first time in a shared one.
    userManager registry;
    captureStdout();
    captureStderr();
    registry.tryAddUsersFromConfig(config);
    registry.tryAddGroupIDsFromConfig(config);
    EXPECT_EQ(capturedStdout(), c.out);
    EXPECT_EQ(capturedStderr(), c.err);
  }
}

}  // namespace
