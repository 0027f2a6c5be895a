/*
 * Keeps the registry of scan targets as a hash map of states beside a list of pending marks, where
 * a marked target holds the index of its own entry in that list. A mark therefore either appends
 * an entry or merges into the existing one without a search. Collecting resets those indexes,
 * flags the targets busy and hands the list over, so index and list must change together.
 */
#include "usermanager.h"

#include <utility>

#include "output.h"
#include "splitstring.h"

userManager::targetState& userManager::findOrAdd(const std::string& name) {
  if (auto it = targets.find(name); it != targets.end()) return it->second;
  knownNames.insert(name);
  printOut("User added the list: ", name);
  return targets.emplace(name, targetState{}).first->second;
}

void userManager::mark(const std::string& name, targetState& target, const scanRequest& request) {
  if (target.markAt != NOT_MARKED) {
    markOrder[target.markAt].request.merge(request);
    return;
  }
  target.markAt = markOrder.size();
  markOrder.push_back({name, request});
}

void userManager::takeMarks() {
  for (const auto& marked : markOrder) {
    // No check for end() is needed: a name reaches markOrder only through markTarget(), which
    // registers it first, and no method removes a target.
    targetState& target = targets.find(marked.name)->second;
    target.markAt = NOT_MARKED;
    target.busy = true;
  }
}

void userManager::addUser(const std::string& name) {
  findOrAdd(name);
}

bool userManager::markTarget(const std::string& name, const scanRequest& request) {
  targetState& target = findOrAdd(name);
  mark(name, target, request);
  if (wakeupClaimed || target.busy) return false;
  wakeupClaimed = true;
  return true;
}

bool userManager::isMarked(const std::string& name) {
  auto it = targets.find(name);
  return it != targets.end() && it->second.markAt != NOT_MARKED;
}

std::vector<markedTarget> userManager::takeMarkedTargets() {
  takeMarks();
  wakeupClaimed = false;
  // Leaves an empty list behind, so the next mark gets index 0. takeMarks() has to run before
  // this, because it reads the names from the list.
  return std::exchange(markOrder, {});
}

bool userManager::releaseTarget(const std::string& name) {
  auto it = targets.find(name);
  if (it == targets.end()) return false;
  it->second.busy = false;
  return it->second.markAt != NOT_MARKED;
}

std::vector<std::string> userManager::knownTargets() {
  return {knownNames.begin(), knownNames.end()};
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
  for (const auto& id : splitString(*ids, ' ')) addUser(GROUPFOLDER_PREFIX + id);
}
