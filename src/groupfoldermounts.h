#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanscope.h"

/// Where a group folder is seen through one of its members' files. A scan of
/// a group folder's path through `occ groupfolders:scan --path` indexes the
/// entry but leaves the folder's root with its old etag and size, so that no
/// sync client ever fetches the change; `occ files:scan
/// --path=/<member>/files/<mount point>/<path>` scans the same entry and moves
/// etag and size up to the root. This room finds, from occ's own lists, one
/// member who sees the whole folder and the folder's mount point, and keeps
/// what it found for a while.

/// A group folder seen through one member's files.
struct groupFolderView {
  /// The member's user id.
  std::string member;
  /// Where the folder is mounted in the member's files: "Projects", or a
  /// nested one such as "Teams/2027 Plan"; never empty, no "/" at either end.
  std::string mountPoint;

  /// "/<member>/files/<mountPoint>": the folder's root as occ names it.
  std::string nextcloudRoot() const { return "/" + member + "/files/" + mountPoint; }
  bool operator==(const groupFolderView&) const = default;
};

/// One folder of `occ groupfolders:list --output=json`, as far as a member's
/// view needs it.
struct listedGroupFolder {
  std::string id;
  std::string mountPoint;
  /// Advanced permissions are on: what a member sees may be less than the
  /// folder, so no member's view may stand for it.
  bool acl = false;
  /// Its groups (entries of type "group"; teams have no member list in occ)
  /// with their permission bits, in the order listed.
  std::vector<std::pair<std::string, long>> groups;
};

/// What `occ groupfolders:list --output=json` printed (stdout, its lines
/// joined as read), or nothing when it is not that list. A folder whose
/// entry lacks an id is left out.
std::optional<std::vector<listedGroupFolder>> parseGroupFolderList(std::string_view output);

/// What one or more `occ group:list --output=json` printed one after the
/// other: each group's members, or nothing when it is not such output.
std::optional<std::map<std::string, std::vector<std::string>>> parseGroupMembers(std::string_view output);

/// True for a mount point that can stand in a member's path: plain
/// components only (none empty, "." or ".."), no control character.
bool isUsableMountPoint(std::string_view mountPoint);
/// True for a user id that can stand as the first component of a path.
bool isUsableMember(std::string_view member);

/// The member who stands for `folder`: for a folder without advanced
/// permissions and with a usable mount point, the first usable member (in
/// name order) of its groups, the groups with the most permission bits
/// first. Nothing when there is none.
std::optional<groupFolderView> chooseView(const listedGroupFolder& folder,
                                          const std::map<std::string, std::vector<std::string>>& members);

/// A scan's path of the group folder's own scope (scanScope::pathPart(): ""
/// or "/" + components) as the member's view names it.
std::string memberPath(const groupFolderView& view, std::string_view pathPart);
/// A path as occ names it through the view ("/alice/files/Projects/Docs")
/// as the group folder's scope names it ("/__groupfolders/1/files/Docs"),
/// or nothing when it does not lie at or below the view's root.
std::optional<std::string> folderPath(const groupFolderView& view, std::string_view target,
                                      std::string_view nextcloudPath);

/// The resolution's name where the scan runner keys its processes. It holds
/// a "|" and a space, so it is never a target's name (see everythingscan.h).
inline constexpr std::string_view MOUNT_RESOLUTION_NAME = "|group folder mounts";

/// The views of group folders found so far, how old they are, what is being
/// resolved, and the scans that wait for it; no processes. The loop asks
/// lookup() before a group folder's scoped scan, runs commandToStart() as a
/// process, feeds its stdout (printed) and its end (ended), and starts the
/// waiting scans that takeReady() hands back. One resolution runs at a time:
/// first the folder list (shared by every folder), then the members of one
/// folder's groups.
class groupFolderMounts {
 public:
  using clock = std::chrono::steady_clock;

  /// What a scan goes through: the command it had before (a user's files,
  /// a group folder's whole-folder scan, a scope that is no path), a
  /// member's view, or nothing yet (it waits for its folder's resolution).
  enum class route { asIs, memberView, wait };

  /// How long a view, or the finding that a folder has none, is kept: a
  /// member who left or a folder renamed is found by the scan that fails,
  /// but advanced permissions switched on are found only by asking again.
  static constexpr std::chrono::minutes LIFETIME{10};
  /// How soon a resolution that failed (occ did not run, printed no list)
  /// is tried again; meanwhile the folder is scanned whole.
  static constexpr std::chrono::minutes RETRY_AFTER_FAILURE{1};
  /// How long a waiting scan waits for its resolution: then the resolution
  /// is stopped and the folder scanned whole.
  static constexpr std::chrono::seconds RESOLUTION_BOUND{30};
  /// At most this many of a folder's groups are asked for their members.
  static constexpr std::size_t MAX_GROUPS_ASKED = 4;
  /// A resolution that prints more than this is taken as failed.
  static constexpr std::size_t MAX_OUTPUT = 16 << 20;

  /// The route of `target`'s scan of `scope` now; with memberView, `*view`
  /// is set. A group folder's path scope without a fresh entry queues the
  /// folder for resolution (wait); the caller then await()s it.
  route routeFor(const std::string& target, const scanScope& scope, clock::time_point now, groupFolderView* view);

  /// The command of the resolution due now (the occ command prefix and its
  /// arguments, every listed name one shell word), or nothing when one runs
  /// already or none is due. Folders that the list settles without asking
  /// for members (unknown, advanced permissions, no groups) are settled here.
  std::optional<std::string> commandToStart(const std::string& occPrefix, clock::time_point now);
  /// True while a resolution's process runs.
  bool running() const { return job_ != job::none; }
  /// When the running resolution overruns RESOLUTION_BOUND.
  std::optional<clock::time_point> deadline() const;
  /// The running resolution has overrun its bound: its folders are scanned
  /// whole (until RETRY_AFTER_FAILURE); the process is still to be reaped.
  void overran(clock::time_point now);
  /// One line of the resolution's standard output.
  void printed(std::string_view line);
  /// The resolution's process ended, `succeeded` when it exited 0.
  void ended(bool succeeded, clock::time_point now);

  /// A scan through folder `id`'s view said its path is not there, or that
  /// the member is unknown: the view may be stale (mount point renamed,
  /// member gone). True when the view is dropped and resolved again for the
  /// same scan; false when it was resolved again for that reason already,
  /// so that the answer is the change's own (the path is gone).
  bool viewMayBeStale(const std::string& id, clock::time_point now);
  /// A scan through folder `id`'s view succeeded: the view holds.
  void viewHeld(const std::string& id);

  /// A scan that waits for its folder's resolution, by target.
  struct waitingScan {
    std::string target;
    scanScope scope;
    clock::time_point since{};
  };
  /// A waiting scan, ready: with its view, or without (scanned whole).
  struct readyScan {
    std::string target;
    scanScope scope;
    std::optional<groupFolderView> view;
  };
  /// How long a scan waits at most, both steps of its resolution included.
  static constexpr std::chrono::seconds WAIT_BOUND = 2 * RESOLUTION_BOUND;
  void await(const std::string& target, const scanScope& scope, clock::time_point now);
  /// The waiting scans whose folder is resolved by now (or settled to be
  /// scanned whole), and those that waited WAIT_BOUND, taken out.
  std::vector<readyScan> takeReady(clock::time_point now);
  /// Takes a waiting scan out (its timeout, the stop); nothing when `target`
  /// does not wait.
  std::optional<scanScope> takeWaiting(const std::string& target);
  std::vector<std::string> waitingTargets() const;
  /// The earliest of deadline() and a waiting scan's WAIT_BOUND.
  std::optional<clock::time_point> nextDeadline() const;

 private:
  enum class job { none, listing, members };
  struct entry {
    // Nothing: resolved to no view (the folder is scanned whole).
    std::optional<groupFolderView> view;
    clock::time_point resolvedAt{};
    // Resolved; else queued for resolution.
    bool resolved = false;
    // Expires at resolvedAt + this.
    clock::duration lifetime{};
    // Resolved again because a scan through the view found nothing.
    bool recheckedAfterStale = false;
    bool staleSuspected = false;
  };
  void settle(const std::string& id, std::optional<groupFolderView> view, clock::duration lifetime,
              clock::time_point now);
  void failQueued(clock::time_point now);

  std::map<std::string, entry> entries_;
  std::optional<std::vector<listedGroupFolder>> listing_;
  clock::time_point listedAt_{};
  job job_ = job::none;
  std::string jobFolder_;
  clock::time_point jobStarted_{};
  std::string output_;
  bool outputOverflow_ = false;
  // A fresh entry of `id`, or nullptr.
  const entry* fresh(const std::string& id, clock::time_point now) const;

  std::map<std::string, waitingScan> waiting_;
  bool overran_ = false;
};
