#include "groupfoldermounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport.h"

// What the kit's occ printed (tests/nextcloud/occ-output): group folder 1
// renamed to `Team Ä "x"/y` for groups projects (alice, all permissions) and
// readers (bob, read only), folder 2 "ACL Team" with advanced permissions,
// folder 3 "Nobody's" with no group.
namespace {

using clock = groupFolderMounts::clock;

std::string fixture(const std::string& name) { return readFile(std::string(QUILLMERE_OCC_OUTPUT_DIR) + "/" + name); }

// The output as the runner hands it on: lines without their newlines.
void feed(groupFolderMounts& mounts, const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    mounts.printed(std::string_view(output).substr(start, end - start));
    start = end + 1;
  }
}

const std::string MOUNT = "Team \xc3\x84 \"x\"/y";

scanScope entryScope(const std::string& target, const std::string& path) { return scanScope::entryOf(target, path); }

}  // namespace

TEST(GroupFolderMounts, ParsesTheKitsFolderList) {
  auto folders = parseGroupFolderList(fixture("groupfolders-list.json"));
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ(folders->at(0).id, "1");
  EXPECT_EQ(folders->at(0).mountPoint, MOUNT);
  EXPECT_FALSE(folders->at(0).acl);
  ASSERT_EQ(folders->at(0).groups.size(), 2u);
  EXPECT_EQ(folders->at(0).groups[0], (std::pair<std::string, long>{"projects", 31}));
  EXPECT_EQ(folders->at(0).groups[1], (std::pair<std::string, long>{"readers", 1}));
  EXPECT_TRUE(folders->at(1).acl);
  EXPECT_EQ(folders->at(2).mountPoint, "Nobody's");
  EXPECT_TRUE(folders->at(2).groups.empty());  // PHP's empty map is []

  auto members = parseGroupMembers(fixture("group-list-two-groups.json"));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("projects"), std::vector<std::string>{"alice"});
  EXPECT_EQ(members->at("readers"), std::vector<std::string>{"bob"});
  // A search that found nothing.
  EXPECT_TRUE(parseGroupMembers("[]")->empty());
  // Groups named 0 and 1 come as a list.
  EXPECT_EQ(parseGroupMembers(R"([["u0"],["u1"]])")->at("1"), std::vector<std::string>{"u1"});
}

TEST(GroupFolderMounts, RefusesOutputThatIsNotTheList) {
  EXPECT_FALSE(parseGroupFolderList("Folder not found: 99"));
  EXPECT_FALSE(parseGroupFolderList(""));
  EXPECT_FALSE(parseGroupFolderList("[1]"));
  EXPECT_FALSE(parseGroupFolderList("[] []"));
  EXPECT_FALSE(parseGroupMembers(""));
  EXPECT_FALSE(parseGroupMembers("\"alice\""));
  // No acl said: taken as on.
  auto unsaid = parseGroupFolderList(R"([{"id":"4","mountPoint":"P","groups":{"g":31}}])");
  ASSERT_TRUE(unsaid);
  EXPECT_TRUE(unsaid->at(0).acl);
  EXPECT_EQ(unsaid->at(0).groups.at(0).second, 31);  // older versions: group -> permissions
  // Teams (circles) have no member list in occ.
  auto team = parseGroupFolderList(R"([{"id":5,"acl":false,"mountPoint":"T","groups":{"c":{"permissions":31,"type":"circle"}}}])");
  EXPECT_TRUE(team->at(0).groups.empty());
}

TEST(GroupFolderMounts, ChoosesAMemberWhoSeesTheWholeFolder) {
  auto folders = *parseGroupFolderList(fixture("groupfolders-list.json"));
  auto members = *parseGroupMembers(fixture("group-list-two-groups.json"));
  // The group with the most permission bits first.
  EXPECT_EQ(chooseView(folders[0], members), (groupFolderView{"alice", MOUNT}));
  members["projects"] = {};
  EXPECT_EQ(chooseView(folders[0], members), (groupFolderView{"bob", MOUNT}));
  members["readers"] = {"z", "", "a/b", "m"};  // first usable in name order
  EXPECT_EQ(chooseView(folders[0], members), (groupFolderView{"m", MOUNT}));
  EXPECT_EQ(chooseView(folders[1], members), std::nullopt);  // advanced permissions
  EXPECT_EQ(chooseView(folders[2], members), std::nullopt);  // nobody
  listedGroupFolder odd{"9", "a//b", false, {{"readers", 31}}};
  for (const char* mount : {"a//b", "", "/a", "a/", "a/../b", ".", "a\nb"}) {
    odd.mountPoint = mount;
    EXPECT_EQ(chooseView(odd, members), std::nullopt) << mount;
  }
}

TEST(GroupFolderMounts, PathsThroughTheView) {
  const groupFolderView view{"alice", MOUNT};
  EXPECT_EQ(memberPath(view, "/sub/new.txt"), "/alice/files/" + MOUNT + "/sub/new.txt");
  EXPECT_EQ(memberPath(view, ""), "/alice/files/" + MOUNT);
  EXPECT_EQ(folderPath(view, "__groupfolders/1", "/alice/files/" + MOUNT + "/sub"), "/__groupfolders/1/files/sub");
  EXPECT_EQ(folderPath(view, "__groupfolders/1", "/alice/files/" + MOUNT), "/__groupfolders/1/files");
  EXPECT_EQ(folderPath(view, "__groupfolders/1", "/alice/files/" + MOUNT + "x"), std::nullopt);
  EXPECT_EQ(folderPath(view, "__groupfolders/1", "/bob/files/sub"), std::nullopt);
}

// The cache's life: resolved once for every scan, the list shared by
// folders, kept LIFETIME, a stale view resolved again, failures scanned whole.
TEST(GroupFolderMounts, ResolvesOnceAndKeepsTheView) {
  groupFolderMounts mounts;
  const clock::time_point t0{};
  const scanScope scope = entryScope("__groupfolders/1", "/sub/new.txt");
  groupFolderView view;
  // Users and whole-folder scopes go as they are.
  EXPECT_EQ(mounts.routeFor("alice", entryScope("alice", "/a"), t0, &view), groupFolderMounts::route::asIs);
  EXPECT_EQ(mounts.routeFor("__groupfolders/1", scanScope::wholeTarget(), t0, &view), groupFolderMounts::route::asIs);

  EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, t0, &view), groupFolderMounts::route::wait);
  mounts.await("__groupfolders/1", scope, t0);
  EXPECT_TRUE(mounts.takeReady(t0).empty());
  EXPECT_EQ(mounts.commandToStart("occ", t0), "occ groupfolders:list --output=json");
  EXPECT_TRUE(mounts.running());
  EXPECT_EQ(mounts.commandToStart("occ", t0), std::nullopt);  // one at a time
  EXPECT_EQ(mounts.nextDeadline(), t0 + groupFolderMounts::RESOLUTION_BOUND);
  feed(mounts, fixture("groupfolders-list.json"));
  mounts.ended(true, t0);
  EXPECT_FALSE(mounts.running());
  EXPECT_EQ(mounts.commandToStart("occ", t0),
            "occ group:list --output=json -- 'projects' && occ group:list --output=json -- 'readers'");
  feed(mounts, fixture("group-list-two-groups.json"));
  mounts.ended(true, t0);

  auto ready = mounts.takeReady(t0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].target, "__groupfolders/1");
  EXPECT_EQ(ready[0].scope, scope);
  EXPECT_EQ(ready[0].view, (groupFolderView{"alice", MOUNT}));
  EXPECT_TRUE(mounts.waitingTargets().empty());

  // Kept: the next scans ask nothing.
  const auto later = t0 + groupFolderMounts::LIFETIME - std::chrono::seconds(1);
  EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, later, &view), groupFolderMounts::route::memberView);
  EXPECT_EQ(view, (groupFolderView{"alice", MOUNT}));
  EXPECT_EQ(mounts.commandToStart("occ", later), std::nullopt);

  // Another folder uses the same list: advanced permissions, scanned whole
  // without a process.
  EXPECT_EQ(mounts.routeFor("__groupfolders/2", entryScope("__groupfolders/2", "/a"), t0, &view),
            groupFolderMounts::route::wait);
  EXPECT_EQ(mounts.commandToStart("occ", t0), std::nullopt);
  EXPECT_EQ(mounts.routeFor("__groupfolders/2", entryScope("__groupfolders/2", "/a"), t0, &view),
            groupFolderMounts::route::asIs);
  // A folder the list does not hold: scanned whole.
  EXPECT_EQ(mounts.routeFor("__groupfolders/7", entryScope("__groupfolders/7", "/a"), t0, &view),
            groupFolderMounts::route::wait);
  EXPECT_EQ(mounts.commandToStart("occ", t0), std::nullopt);
  EXPECT_EQ(mounts.routeFor("__groupfolders/7", entryScope("__groupfolders/7", "/a"), t0, &view),
            groupFolderMounts::route::asIs);

  // Past its lifetime, asked again, list first.
  const auto expired = t0 + groupFolderMounts::LIFETIME;
  EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, expired, &view), groupFolderMounts::route::wait);
  EXPECT_EQ(mounts.commandToStart("occ", expired), "occ groupfolders:list --output=json");
}

TEST(GroupFolderMounts, AStaleViewIsResolvedAgainOnce) {
  groupFolderMounts mounts;
  clock::time_point now{};
  const scanScope scope = entryScope("__groupfolders/1", "/sub/new.txt");
  groupFolderView view;
  auto resolve = [&](const std::string& list, const std::string& groups) {
    ASSERT_EQ(mounts.routeFor("__groupfolders/1", scope, now, &view), groupFolderMounts::route::wait);
    ASSERT_EQ(mounts.commandToStart("occ", now), "occ groupfolders:list --output=json");
    feed(mounts, list);
    mounts.ended(true, now);
    ASSERT_TRUE(mounts.commandToStart("occ", now));
    feed(mounts, groups);
    mounts.ended(true, now);
    ASSERT_EQ(mounts.routeFor("__groupfolders/1", scope, now, &view), groupFolderMounts::route::memberView);
  };
  resolve(R"([{"id":1,"acl":false,"groups":{"projects":{"permissions":31,"type":"group"}},"mountPoint":"Projects"}])",
          R"({"projects":["alice"]})");
  EXPECT_EQ(view, (groupFolderView{"alice", "Projects"}));

  // The mount point was renamed: the scan said "Path not found". Dropped,
  // the list asked again.
  EXPECT_TRUE(mounts.viewMayBeStale("1", now));
  resolve(R"([{"id":1,"acl":false,"groups":{"projects":{"permissions":31,"type":"group"}},"mountPoint":"Renamed"}])",
          R"({"projects":["alice"]})");
  EXPECT_EQ(view, (groupFolderView{"alice", "Renamed"}));
  // Not found again through the view just resolved: the path is gone.
  EXPECT_FALSE(mounts.viewMayBeStale("1", now));
  // Once a scan through it succeeded, a later miss counts as stale again.
  mounts.viewHeld("1");
  EXPECT_TRUE(mounts.viewMayBeStale("1", now));
  // The member left the group: nobody is left, so the folder is scanned whole.
  ASSERT_EQ(mounts.routeFor("__groupfolders/1", scope, now, &view), groupFolderMounts::route::wait);
  ASSERT_TRUE(mounts.commandToStart("occ", now));
  feed(mounts, R"([{"id":1,"acl":false,"groups":{"projects":{"permissions":31,"type":"group"}},"mountPoint":"Renamed"}])");
  mounts.ended(true, now);
  ASSERT_TRUE(mounts.commandToStart("occ", now));
  feed(mounts, "[]");
  mounts.ended(true, now);
  EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, now, &view), groupFolderMounts::route::asIs);
}

TEST(GroupFolderMounts, AFailedResolutionScansTheFolderWhole) {
  const scanScope scope = entryScope("__groupfolders/1", "/a");
  groupFolderView view;
  struct failure {
    const char* name;
    std::function<void(groupFolderMounts&, clock::time_point)> fail;
  };
  const failure failures[] = {
      {"occ exited non-zero", [](groupFolderMounts& m, clock::time_point t) { m.ended(false, t); }},
      {"occ printed no list",
       [](groupFolderMounts& m, clock::time_point t) {
         m.printed("Folder not found: 99");
         m.ended(true, t);
       }},
      {"it overran its bound",
       [](groupFolderMounts& m, clock::time_point t) {
         m.overran(t);
         EXPECT_TRUE(m.running());  // until its process is reaped
         EXPECT_EQ(m.deadline(), std::nullopt);
         m.printed("[]");
         m.ended(true, t);
       }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    groupFolderMounts mounts;
    const clock::time_point t0{};
    ASSERT_EQ(mounts.routeFor("__groupfolders/1", scope, t0, &view), groupFolderMounts::route::wait);
    mounts.await("__groupfolders/1", scope, t0);
    ASSERT_TRUE(mounts.commandToStart("occ", t0));
    f.fail(mounts, t0);
    auto ready = mounts.takeReady(t0);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].view, std::nullopt);
    EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, t0, &view), groupFolderMounts::route::asIs);
    // Tried again a while later.
    EXPECT_EQ(mounts.routeFor("__groupfolders/1", scope, t0 + groupFolderMounts::RETRY_AFTER_FAILURE, &view),
              groupFolderMounts::route::wait);
  }
  // A scan that waited its bound goes on whole, whatever the resolution does.
  groupFolderMounts mounts;
  const clock::time_point t0{};
  mounts.routeFor("__groupfolders/1", scope, t0, &view);
  mounts.await("__groupfolders/1", scope, t0);
  EXPECT_EQ(mounts.nextDeadline(), t0 + groupFolderMounts::WAIT_BOUND);
  EXPECT_TRUE(mounts.takeReady(t0 + groupFolderMounts::WAIT_BOUND - std::chrono::seconds(1)).empty());
  auto ready = mounts.takeReady(t0 + groupFolderMounts::WAIT_BOUND);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].view, std::nullopt);
  // The stop takes a waiting scan out.
  mounts.await("__groupfolders/1", scope, t0);
  EXPECT_EQ(mounts.takeWaiting("__groupfolders/1"), scope);
  EXPECT_EQ(mounts.takeWaiting("__groupfolders/1"), std::nullopt);
}

TEST(GroupFolderMounts, EveryNameIsOneShellWord) {
  groupFolderMounts mounts;
  const clock::time_point t0{};
  groupFolderView view;
  mounts.routeFor("__groupfolders/1", entryScope("__groupfolders/1", "/a"), t0, &view);
  ASSERT_TRUE(mounts.commandToStart("occ", t0));
  mounts.printed(R"([{"id":1,"acl":false,"groups":{"it's; rm -rf /":{"permissions":31,"type":"group"}},"mountPoint":"P"}])");
  mounts.ended(true, t0);
  EXPECT_EQ(mounts.commandToStart("occ", t0), "occ group:list --output=json -- 'it'\\''s; rm -rf /'");
}
