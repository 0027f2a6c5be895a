#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "configfilemanager.h"

/// The scan targets the service knows (user names and "__groupfolders/<id>"
/// keys), each with a flag that says whether a scan of it is pending.
///
/// Each operation is atomic on its own. Callers that need several operations
/// to be atomic together (mark = addUser + requestScan; collect =
/// getUsersToScan + resetScanFlags) hold their own outer lock around them.
class userManager {
 public:
  /// Registers `name` unmarked and announces it, unless it is known already.
  void addUser(const std::string& name);
  /// Marks a known `name` for a scan; an unknown name is ignored.
  void requestScan(const std::string& name);
  /// True when at least one target is marked. O(1).
  bool hasPendingScan();
  /// The marked targets, each once. Leaves the marks as they are.
  std::unordered_set<std::string> getUsersToScan();
  /// Clears every mark.
  void resetScanFlags();

  /// Registers the users of NEXTCLOUD_USERS, in order. Prints one error line
  /// and returns normally when the key is absent.
  void tryAddUsersFromConfig(configfilemanager& config);
  /// Registers "__groupfolders/<id>" for each id of NEXTCLOUD_GROUPFOLDER_IDS.
  /// Prints one error line and returns normally when the key is absent.
  void tryAddGroupIDsFromConfig(configfilemanager& config);

  /// Returns the shell command line that rescans `name`: occCommandPrefix()
  /// and the scan's arguments. The name reaches occ as exactly one argument
  /// and can never be taken as shell code or as an option. Throws
  /// std::out_of_range when the occ command needs the container name and none
  /// is configured. Reads no registry state.
  static std::string getScanCommandFromUser(const std::string& name, configfilemanager& config);

 private:
  std::map<std::string, bool> userList;
  std::mutex userMutex;
  // Number of true flags in userList, so that the dispatcher's test is O(1).
  std::size_t pendingCount = 0;
};

/// The prefix that turns a group-folder id into a target name.
inline constexpr const char* GROUPFOLDER_PREFIX = "__groupfolders/";
