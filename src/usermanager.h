#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "configfilemanager.h"
#include "scanrequest.h"
#include "scantarget.h"

class scanScope;

/// The Nextcloud users announced at start, separated by spaces.
inline constexpr const char* USERS_KEY = "NEXTCLOUD_USERS";
/// The group folder ids announced at start, separated by spaces.
inline constexpr const char* GROUPFOLDER_IDS_KEY = "NEXTCLOUD_GROUPFOLDER_IDS";

/// The scan targets the service knows (user names and "__groupfolders/<id>"
/// keys) and their marks: which targets a journal line named since the
/// dispatcher last took them, in the order of their first mark, each with
/// what its marks ask for.
///
/// Not thread-safe on its own: the service calls it from one thread before
/// the others start, and afterwards only under its one lock between the
/// watcher and the dispatcher (`mtx`), which also keeps the registry's marks
/// and the entries read in step. A second lock in here would add nothing.
class userManager {
 public:
  /// Registers `name` unmarked and announces it, unless it is known already.
  void addUser(const std::string& name);
  /// The marked targets in the order in which they were marked, each once
  /// with its folded request, and clears their marks: collection and reset
  /// in one step. The targets count as busy until releaseTarget().
  std::vector<markedTarget> takeMarkedTargets();
  /// The watcher's mark of one journal line in one registry call: registers
  /// `name` unless it is known (announcing it, as addUser does), marks it and
  /// folds `request` into what its marks ask for. Returns whether this mark
  /// must wake the dispatcher: not when a wake-up is already on its way (the
  /// collection it leads to takes every later mark too), nor when the
  /// dispatcher is busy with `name` (queued, running or waiting for a
  /// retry), because it collects marks again whenever that changes. A true
  /// answer claims the wake-up until the next takeMarkedTargets().
  bool markTarget(const std::string& name, const scanRequest& request);
  /// True when `name` has a mark not collected yet: a further mark folds
  /// into the same scan.
  bool isMarked(const std::string& name);
  /// The dispatcher is done with `name`: its next mark wakes it again.
  /// Returns whether `name` is marked already: that mark, made while it was
  /// busy, woke nobody.
  bool releaseTarget(const std::string& name);

  /// Every target registered since start, configured or seen, each once.
  std::vector<std::string> knownTargets();

  /// Calls `visit` with each marked target, in the order of marking:
  /// `visit` must not call back into the registry.
  template <typename Visit>
  void visitMarkedTargets(Visit visit) {
    for (const auto& target : markOrder) visit(target);
  }

  /// Registers the users of NEXTCLOUD_USERS, in order. Prints one notice
  /// and returns normally when the key is absent.
  void tryAddUsersFromConfig(const configfilemanager& config);
  /// Registers "__groupfolders/<id>" for each id of NEXTCLOUD_GROUPFOLDER_IDS.
  /// Prints one notice and returns normally when the key is absent.
  void tryAddGroupIDsFromConfig(const configfilemanager& config);

 private:
  // What the registry knows of each target. Every line looks its target up
  // here, once: a hash look-up instead of the ordered set's string compares.
  struct targetState {
    // Where the target stands in markOrder while it is marked.
    std::size_t markAt = NOT_MARKED;
    // Taken by the dispatcher and not released yet.
    bool busy = false;
  };
  static constexpr std::size_t NOT_MARKED = static_cast<std::size_t>(-1);

  // Registers `name` if it is new.
  targetState& findOrAdd(const std::string& name);
  // Marks a known target.
  void mark(const std::string& name, targetState& target, const scanRequest& request);
  // Clears every mark and counts the targets marked as busy.
  void takeMarks();

  // Every target known, in name order for knownTargets().
  std::set<std::string> knownNames;
  std::unordered_map<std::string, targetState> targets;
  // The marked targets, in the order of their first mark, with what their
  // marks ask for.
  std::vector<markedTarget> markOrder;
  // A wake-up was sent and its collection has not come yet.
  bool wakeupClaimed = false;
};
