#include "usermanager.h"

#include <utility>

#include "output.h"
#include "scanscope.h"
#include "splitstring.h"

userManager::targetState& userManager::findOrAdd(const std::string& name) {
  if (auto it = targets.find(name); it != targets.end()) return it->second;
  auto entry = userList.emplace(name, false).first;
  printOut("User added the list: ", name);
  return targets.emplace(name, targetState{entry}).first->second;
}

void userManager::mark(const std::string& name, targetState& target, const scanRequest& request) {
  if (target.markAt != NOT_MARKED) {
    markOrder[target.markAt].request.merge(request);
    return;
  }
  target.entry->second = true;
  target.markAt = markOrder.size();
  markOrder.push_back({name, request});
}

void userManager::clearMarks(bool taken) {
  for (const auto& marked : markOrder) {
    targetState& target = targets.find(marked.name)->second;
    target.entry->second = false;
    target.markAt = NOT_MARKED;
    if (taken) target.busy = true;
  }
}

void userManager::addUser(const std::string& name) {
  findOrAdd(name);
}

void userManager::requestScan(const std::string& name) {
  requestScan(name, scanRequest{scanScope::wholeTarget(), {}});
}

void userManager::requestScan(const std::string& name, const scanRequest& request) {
  auto it = targets.find(name);
  if (it != targets.end()) mark(name, it->second, request);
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

bool userManager::hasPendingScan() {
  return !markOrder.empty();
}

std::unordered_set<std::string> userManager::getUsersToScan() {
  std::unordered_set<std::string> marked;
  for (const auto& target : markOrder) marked.insert(target.name);
  return marked;
}

void userManager::resetScanFlags() {
  clearMarks(false);
  markOrder.clear();
}

std::vector<markedTarget> userManager::takeMarkedTargets() {
  clearMarks(true);
  wakeupClaimed = false;
  return std::exchange(markOrder, {});
}

bool userManager::releaseTarget(const std::string& name) {
  auto it = targets.find(name);
  if (it == targets.end()) return false;
  it->second.busy = false;
  return it->second.markAt != NOT_MARKED;
}

std::vector<std::string> userManager::knownTargets() {
  std::vector<std::string> names;
  names.reserve(userList.size());
  for (const auto& [name, marked] : userList) names.push_back(name);
  return names;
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
