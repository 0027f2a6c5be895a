#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "configfilemanager.h"
#include "scantarget.h"

/// The Nextcloud users announced at start, separated by spaces.
inline constexpr const char* USERS_KEY = "NEXTCLOUD_USERS";
/// The group folder ids announced at start, separated by spaces.
inline constexpr const char* GROUPFOLDER_IDS_KEY = "NEXTCLOUD_GROUPFOLDER_IDS";

/// The scan targets the service knows: user names and "__groupfolders/<id>"
/// keys, configured at start or named by a journal line since, each once.
/// What each is owed lives in the scan ledger; this keeps only the names,
/// for a reconcile's whole scans. The service's loop owns it.
class userManager {
 public:
  /// Registers `name` and announces it ("User added the list: "), unless it
  /// is known already. True when it was new.
  bool addUser(const std::string& name);

  /// Every target registered since start, configured or seen, each once, in
  /// name order.
  std::vector<std::string> knownTargets() const;
  std::size_t size() const { return names.size(); }

  /// Registers the users of NEXTCLOUD_USERS, in order. Prints one notice
  /// and returns normally when the key is absent.
  void tryAddUsersFromConfig(const configfilemanager& config);
  /// Registers "__groupfolders/<id>" for each id of NEXTCLOUD_GROUPFOLDER_IDS.
  /// Prints one notice and returns normally when the key is absent.
  void tryAddGroupIDsFromConfig(const configfilemanager& config);

 private:
  // Every line looks its target up here, once: a hash look-up, and one copy
  // of each name.
  std::unordered_set<std::string> names;
};
