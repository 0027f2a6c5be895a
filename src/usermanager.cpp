/*
 * Keeps the set of scan targets and fills it at start from two optional configuration keys. Both
 * loaders cut their value at spaces and pass the pieces to addUser(), so users and prefixed group
 * folder ids share one set of names.
 */
#include "usermanager.h"

#include <algorithm>

#include "output.h"
#include "splitstring.h"

bool userManager::addUser(const std::string& name) {
  // insert() leaves the set unchanged for a known name, so a repeated one is not announced again.
  if (!names.insert(name).second) return false;
  printOut("User added the list: ", name);
  return true;
}

std::vector<std::string> userManager::knownTargets() const {
  std::vector<std::string> known(names.begin(), names.end());
  // The hash set has no order of its own, so the copy is sorted.
  std::sort(known.begin(), known.end());
  return known;
}

void userManager::tryAddUsersFromConfig(const configfilemanager& config) {
  // The key is optional: every target the journal names is scanned anyway.
  auto users = config.find(USERS_KEY);
  if (!users) {
    printNotice("No user added from configuration file");
    return;
  }
  for (const auto& user : splitString(*users, ' ')) addUser(user);
}

void userManager::tryAddGroupIDsFromConfig(const configfilemanager& config) {
  auto ids = config.find(GROUPFOLDER_IDS_KEY);
  if (!ids) {
    printNotice("No groupfolder added from configuration file");
    return;
  }
  for (const auto& id : splitString(*ids, ' ')) addUser(std::string(GROUPFOLDER_PREFIX) + id);
}
