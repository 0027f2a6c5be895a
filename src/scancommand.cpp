#include "scancommand.h"

#include <string_view>

#include "everythingscan.h"
#include "occcommand.h"
#include "scanscope.h"
#include "scantarget.h"
#include "shellword.h"
#include "splitstring.h"

namespace {

// What follows the occ command; "--" ends occ's option parsing, so an id
// such as "--all" stays an argument.
constexpr std::string_view USER_SCAN_ARGUMENTS = " files:scan --path=";
constexpr std::string_view GROUPFOLDER_SCAN_ARGUMENTS = " groupfolder:scan -- ";

}  // namespace

std::string wholeTargetScanCommand(const std::string& name, const configfilemanager& config) {
  std::string command = occCommandPrefix(config);
  std::string argument;
  if (isGroupFolderTarget(name)) {
    command += GROUPFOLDER_SCAN_ARGUMENTS;
    argument = groupFolderId(name);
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

std::string scanCommand(const std::string& name, const scanScope& scope, const configfilemanager& config,
                        const groupFolderView* view) {
  if (auto everything = everythingScanCommand(name, config)) return *everything;
  // A scope gathered for another name must never narrow this one's scan.
  if (!scope.isPathOf(name)) return wholeTargetScanCommand(name, config);
  // groupfolders:scan --path leaves the folder's root as it was, hiding the
  // change from every sync client: only a member's view moves it.
  const bool groupFolder = isGroupFolderTarget(name);
  if (groupFolder && !view) return wholeTargetScanCommand(name, config);

  // Each of the scope's scans is one occ start-up; the next runs only after
  // the one before succeeded as a command, so that the list's exit status
  // is a failure's whenever one of them failed.
  std::string command;
  for (const auto& scan : scope.scans()) {
    if (!command.empty()) command += " && ";
    command += occCommandPrefix(config);
    command += USER_SCAN_ARGUMENTS;
    command += quoteShellWord(groupFolder ? memberPath(*view, scan.pathPart()) : scan.nextcloudPath());
    if (scan.isShallow()) command += " --shallow";
  }
  return command;
}
