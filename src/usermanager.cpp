#include "usermanager.h"

#include <exception>

#include "occcommand.h"
#include "output.h"
#include "shellword.h"
#include "splitstring.h"

namespace {

// What follows the occ command; "--" ends occ's option parsing, so an id
// such as "--all" stays an argument.
constexpr std::string_view USER_SCAN_ARGUMENTS = " files:scan --path=";
constexpr std::string_view GROUPFOLDER_SCAN_ARGUMENTS = " groupfolder:scan -- ";
// Any name holding this text is a group-folder key.
constexpr std::string_view GROUPFOLDER_MARKER = "__groupfolder";

}  // namespace

void userManager::addUser(const std::string& name) {
  std::lock_guard lock(userMutex);
  if (userList.emplace(name, false).second) printOut("User added the list: ", name);
}

void userManager::requestScan(const std::string& name) {
  std::lock_guard lock(userMutex);
  auto it = userList.find(name);
  if (it == userList.end() || it->second) return;
  it->second = true;
  ++pendingCount;
}

bool userManager::hasPendingScan() {
  std::lock_guard lock(userMutex);
  return pendingCount > 0;
}

std::unordered_set<std::string> userManager::getUsersToScan() {
  std::lock_guard lock(userMutex);
  std::unordered_set<std::string> marked;
  if (pendingCount == 0) return marked;
  for (const auto& [name, pending] : userList)
    if (pending) marked.insert(name);
  return marked;
}

void userManager::resetScanFlags() {
  std::lock_guard lock(userMutex);
  if (pendingCount == 0) return;
  for (auto& entry : userList) entry.second = false;
  pendingCount = 0;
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
