#include "usermanager.h"

#include <exception>
#include <utility>

#include "occcommand.h"
#include "output.h"
#include "scanscope.h"
#include "shellword.h"
#include "splitstring.h"

namespace {

// What follows the occ command; "--" ends occ's option parsing, so an id
// such as "--all" stays an argument.
constexpr std::string_view USER_SCAN_ARGUMENTS = " files:scan --path=";
constexpr std::string_view GROUPFOLDER_SCAN_ARGUMENTS = " groupfolder:scan -- ";

}  // namespace

void userManager::addUser(const std::string& name) {
  std::lock_guard lock(userMutex);
  if (userList.emplace(name, false).second) printOut("User added the list: ", name);
}

void userManager::requestScan(const std::string& name) {
  requestScan(name, scanRequest{scanScope::wholeTarget(), {}});
}

void userManager::requestScan(const std::string& name, const scanRequest& request) {
  std::lock_guard lock(userMutex);
  auto it = userList.find(name);
  if (it == userList.end()) return;
  if (it->second) {
    markOrder[markIndex.at(name)].request.merge(request);
    return;
  }
  it->second = true;
  markIndex.emplace(name, markOrder.size());
  markOrder.push_back({name, request});
}

bool userManager::hasPendingScan() {
  std::lock_guard lock(userMutex);
  return !markOrder.empty();
}

std::unordered_set<std::string> userManager::getUsersToScan() {
  std::lock_guard lock(userMutex);
  std::unordered_set<std::string> marked;
  for (const auto& target : markOrder) marked.insert(target.name);
  return marked;
}

void userManager::resetScanFlags() {
  std::lock_guard lock(userMutex);
  for (const auto& target : markOrder) userList[target.name] = false;
  markIndex.clear();
  markOrder.clear();
}

std::vector<markedTarget> userManager::takeMarkedTargets() {
  std::lock_guard lock(userMutex);
  for (const auto& target : markOrder) {
    userList[target.name] = false;
    busyTargets.insert(target.name);
  }
  markIndex.clear();
  wakeupClaimed = false;
  return std::exchange(markOrder, {});
}

bool userManager::claimWakeup(const std::string& name) {
  std::lock_guard lock(userMutex);
  if (wakeupClaimed || busyTargets.contains(name)) return false;
  wakeupClaimed = true;
  return true;
}

void userManager::releaseTarget(const std::string& name) {
  std::lock_guard lock(userMutex);
  busyTargets.erase(name);
}

void userManager::tryAddUsersFromConfig(configfilemanager& config) {
  try {
    for (const auto& user : splitString(config.getValue("NEXTCLOUD_USERS"), ' ')) addUser(user);
  } catch (const std::exception&) {
    printErr("No user added from configuration file");
  }
}

void userManager::tryAddGroupIDsFromConfig(configfilemanager& config) {
  try {
    for (const auto& id : splitString(config.getValue("NEXTCLOUD_GROUPFOLDER_IDS"), ' '))
      addUser(GROUPFOLDER_PREFIX + id);
  } catch (const std::exception&) {
    printErr("No groupfolder added from configuration file");
  }
}

std::string userManager::getScanCommandFromUser(const std::string& name, configfilemanager& config) {
  std::string command = occCommandPrefix(config);
  std::string argument;
  if (name.find(GROUPFOLDER_MARKER) != std::string::npos) {
    command += GROUPFOLDER_SCAN_ARGUMENTS;
    auto fields = splitString(name, '/');
    if (!fields.empty()) argument = fields.back();
  } else {
    command += USER_SCAN_ARGUMENTS;
    argument = name;
  }

  // A final newline stays outside the quotes, where the shell reads it as the
  // end of the command line instead of passing it on to occ.
  bool endsWithNewline = !argument.empty() && argument.back() == '\n';
  if (endsWithNewline) argument.pop_back();
  command += quoteShellWord(argument);
  if (endsWithNewline) command += '\n';
  return command;
}

std::string userManager::getScanCommand(const std::string& name, const scanScope& scope,
                                        configfilemanager& config) {
  // A scope gathered for another name must never narrow this one's scan.
  if (!scope.isFolderOf(name)) return getScanCommandFromUser(name, config);

  std::string command = occCommandPrefix(config);
  command += USER_SCAN_ARGUMENTS;
  command += quoteShellWord(scope.nextcloudPath());
  if (scope.isShallow()) command += " --shallow";
  return command;
}
