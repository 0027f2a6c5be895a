#include "usermanager.h"

#include <exception>
#include <utility>

#include "everythingscan.h"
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

std::string userManager::getScanCommandFromUser(const std::string& name, const configfilemanager& config) {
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
                                        const configfilemanager& config) {
  if (auto everything = everythingScanCommand(name, config)) return *everything;
  // A scope gathered for another name must never narrow this one's scan.
  if (!scope.isPathOf(name)) return getScanCommandFromUser(name, config);

  std::string command = occCommandPrefix(config);
  command += USER_SCAN_ARGUMENTS;
  command += quoteShellWord(scope.nextcloudPath());
  if (scope.isShallow()) command += " --shallow";
  return command;
}
