// Fuzz target for what occ's lists say about a team folder: the input is
// taken as occ's output, both as `groupfolders:list` and as `group:list`.
// Properties: any view chosen has a usable mount point and member, its
// member's path of a folder path reads back as that folder path, and a
// resolution fed the input ends settled (a view or the whole folder).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupfoldermounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto folders = parseGroupFolderList(text);
  const auto members = parseGroupMembers(text);
  if (folders && members) {
    for (const auto& folder : *folders) {
      const auto view = chooseView(folder, *members);
      if (!view) continue;
      if (folder.acl || !isUsableMountPoint(view->mountPoint) || !isUsableMember(view->member)) std::abort();
      const auto back = folderPath(*view, "__groupfolders/1", memberPath(*view, "/a/b"));
      if (back != "/__groupfolders/1/files/a/b") std::abort();
    }
  }

  // The cache: both steps of a resolution get the input as their output.
  groupFolderMounts mounts;
  const groupFolderMounts::clock::time_point now{};
  groupFolderView view;
  const scanScope scope = scanScope::entryOf("__groupfolders/1", "/a");
  if (mounts.routeFor("__groupfolders/1", scope, now, &view) != groupFolderMounts::route::wait) std::abort();
  for (int step = 0; step < 2 && mounts.commandToStart("occ", now); ++step) {
    mounts.printed(text);
    mounts.ended(true, now);
  }
  if (mounts.running()) std::abort();
  const auto route = mounts.routeFor("__groupfolders/1", scope, now, &view);
  if (route == groupFolderMounts::route::wait) std::abort();
  if (route == groupFolderMounts::route::memberView && (!isUsableMountPoint(view.mountPoint) || !isUsableMember(view.member)))
    std::abort();
  return 0;
}
