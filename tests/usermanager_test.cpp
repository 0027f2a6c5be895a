/*
 * Exercises the registry that holds scan targets between the code that marks them and the
 * dispatcher that takes them. Names enter through addUser, markTarget or the configuration;
 * marking requests a scan, takeMarkedTargets hands over the marked targets and leaves them busy,
 * and releaseTarget ends that state. Each test builds its own registry, so no marks carry over.
 * New names are announced on standard output, which the tests capture to compare or to keep out of
 * the way.
 */
#include "usermanager.h"

#include <gtest/gtest.h>

#include "scanscope.h"
#include "testsupport.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Names = std::vector<std::string>;

// For tests where the names and wake-ups matter and the scope does not.
const scanRequest WHOLE{scanScope::wholeTarget(), {}};

// The marked targets, in the order of marking, as the dispatcher would take
// them; looking leaves the marks as they are.
Names marked(userManager& registry) {
  Names names;
  registry.visitMarkedTargets([&](const markedTarget& target) { names.push_back(target.name); });
  return names;
}

TEST(Registry, AnnouncesANameOnceAndKeepsItsMark) {
  userManager registry;
  CaptureStdout();
  registry.addUser("alice");
  registry.markTarget("alice", WHOLE);
  registry.addUser("alice");
  registry.addUser("");
  // The repeated alice prints nothing, while the empty string is registered and announced like any
  // other name.
  EXPECT_EQ(GetCapturedStdout(), "User added the list: alice\nUser added the list: \n");
  EXPECT_EQ(marked(registry), Names{"alice"});
}

TEST(Registry, MarksAreTakenInTheOrderOfFirstMarkingAndTakingClearsThem) {
  userManager registry;
  CaptureStdout();
  EXPECT_EQ(marked(registry), Names{});
  EXPECT_TRUE(registry.takeMarkedTargets().empty());

  registry.markTarget("carol", WHOLE);
  registry.markTarget("alice", WHOLE);
  registry.markTarget("carol", WHOLE);
  // Carol's second mark neither adds an entry nor moves her behind alice.
  EXPECT_EQ(marked(registry), (Names{"carol", "alice"}));
  EXPECT_EQ(marked(registry), (Names{"carol", "alice"})) << "looking must not clear";
  // Known targets do not follow the marking order: carol was marked first, yet alice is listed
  // first.
  EXPECT_EQ(registry.knownTargets(), (Names{"alice", "carol"}));

  auto taken = registry.takeMarkedTargets();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].name, "carol");
  EXPECT_EQ(taken[1].name, "alice");
  EXPECT_EQ(marked(registry), Names{});

  registry.markTarget("bob", WHOLE);
  EXPECT_EQ(marked(registry), Names{"bob"});
  // Ends the capture, since gtest allows only one capture of standard output at a time and the
  // next test starts its own.
  GetCapturedStdout();
}

// The "/d" passed here is the prefix of the file paths in the journal lines below.
scanRequest scopeOf(const std::string& line, const std::string& target) {
  return {scanScope::fromJournalLine(line, target, "/d"), {}};
}

// The watcher's marks: the order of first marking, folded requests, and
// which marks wake the dispatcher.
TEST(Registry, MarksWakeTheDispatcherOnlyWhenItWouldOtherwiseSleep) {
  userManager registry;
  CaptureStdout();
  const scanRequest docs = scopeOf("u|ip|m|alice|pwrite_recv|ok|/d/alice/files/Docs/a.txt", "alice");
  const scanRequest photos = scopeOf("u|ip|m|alice|pwrite_recv|ok|/d/alice/files/Photos/b.jpg", "alice");
  const scanRequest whole{scanScope::wholeTarget(), {}};

  EXPECT_TRUE(registry.markTarget("bob", whole)) << "first mark";
  EXPECT_FALSE(registry.markTarget("alice", docs)) << "a wake-up is on its way";
  EXPECT_FALSE(registry.markTarget("alice", photos));
  EXPECT_FALSE(registry.markTarget("bob", whole));
  EXPECT_EQ(GetCapturedStdout(), "User added the list: bob\nUser added the list: alice\n");

  auto taken = registry.takeMarkedTargets();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].name, "bob");
  EXPECT_EQ(taken[1].name, "alice");
  // The expected scope is built with the same merge: files in Docs and Photos widen to the folder
  // that holds both, /alice/files.
  scanScope both = docs.scope;
  both.merge(photos.scope);
  EXPECT_EQ(taken[1].request.scope, both) << "alice's two marks fold into one request";
  EXPECT_EQ(both.nextcloudPath(), "/alice/files");
  EXPECT_EQ(marked(registry), Names{});

  // Both are busy now: their marks wait for the dispatcher, which collects
  // again whenever a scan of theirs ends.
  EXPECT_FALSE(registry.markTarget("alice", docs));
  EXPECT_EQ(marked(registry), Names{"alice"});
  CaptureStdout();
  // Alice is already marked, but her mark woke nobody because she is busy, so carol's must do it.
  EXPECT_TRUE(registry.markTarget("carol", whole)) << "carol is not busy";
  GetCapturedStdout();
  // Takes alice and carol, so both are busy from here on.
  EXPECT_EQ(registry.takeMarkedTargets().size(), 2u);

  // The result tells whether a mark arrived while the target was busy, which is how the caller
  // learns that there is something to collect.
  EXPECT_FALSE(registry.releaseTarget("alice")) << "not marked since she was taken";
  EXPECT_TRUE(registry.markTarget("alice", docs)) << "released: her mark wakes it again";
  EXPECT_FALSE(registry.markTarget("carol", whole));
  EXPECT_TRUE(registry.releaseTarget("carol")) << "carol's mark while she was busy woke nobody";
  // Releasing keeps the mark, so carol still waits, behind alice, who was marked first.
  EXPECT_EQ(marked(registry), (Names{"alice", "carol"}));
}

struct SeedCase {
  std::string name;
  std::string config;
  std::string out;
  std::string err;
};

// A missing key reports on standard error, while a key with an empty value adds nothing and says
// nothing. Group folder ids become names with a prefix: 3 is registered as __groupfolders/3.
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

    userManager registry;
    CaptureStdout();
    CaptureStderr();
    // Users go first because the expected output lists them before the group folders.
    registry.tryAddUsersFromConfig(config);
    registry.tryAddGroupIDsFromConfig(config);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(marked(registry), Names{}) << "seeded targets start unmarked";
  }
}

}  // namespace
