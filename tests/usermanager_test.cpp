#include "usermanager.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Names = std::unordered_set<std::string>;

TEST(Registry, AnnouncesANameOnceAndKeepsItsMark) {
  userManager registry;
  CaptureStdout();
  registry.addUser("alice");
  registry.requestScan("alice");
  registry.addUser("alice");
  registry.addUser("");
  EXPECT_EQ(GetCapturedStdout(), "User added the list: alice\nUser added the list: \n");
  EXPECT_EQ(registry.getUsersToScan(), Names{"alice"});
}

TEST(Registry, MarksCollectionAndReset) {
  userManager registry;
  CaptureStdout();
  EXPECT_FALSE(registry.hasPendingScan());
  EXPECT_EQ(registry.getUsersToScan(), Names{});

  registry.requestScan("ghost");  // unknown: ignored, not added
  EXPECT_FALSE(registry.hasPendingScan());

  for (const char* name : {"alice", "bob", "carol"}) registry.addUser(name);
  registry.requestScan("alice");
  registry.requestScan("carol");
  registry.requestScan("carol");
  EXPECT_TRUE(registry.hasPendingScan());
  EXPECT_EQ(registry.getUsersToScan(), (Names{"alice", "carol"}));
  EXPECT_EQ(registry.getUsersToScan(), (Names{"alice", "carol"})) << "collecting must not clear";

  registry.resetScanFlags();
  EXPECT_FALSE(registry.hasPendingScan());
  EXPECT_EQ(registry.getUsersToScan(), Names{});

  registry.requestScan("bob");
  EXPECT_TRUE(registry.hasPendingScan());
  EXPECT_EQ(registry.getUsersToScan(), Names{"bob"});
  GetCapturedStdout();
}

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
    TempDir dir;
    writeFile(dir.file("quillmere.config"), container + c.config);
    CaptureStdout();
    configfilemanager config(dir.file("quillmere.config"));
    GetCapturedStdout();

    userManager registry;
    CaptureStdout();
    CaptureStderr();
    registry.tryAddUsersFromConfig(config);
    registry.tryAddGroupIDsFromConfig(config);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_FALSE(registry.hasPendingScan()) << "seeded targets start unmarked";
  }
}

}  // namespace
