#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/// One share as `testparm -s` prints it: its own parameters, names in lower
/// case, values as printed.
struct sambaShare {
  std::string name;
  std::map<std::string, std::string, std::less<>> parameters;
};

/// What `testparm -s --suppress-prompt` prints, includes expanded: [global]
/// and the shares. Pure: parsed from text.
struct sambaSetup {
  std::map<std::string, std::string, std::less<>> global;
  std::vector<sambaShare> shares;

  /// A parameter as the share sees it: its own value, else [global]'s (as
  /// smbd falls back for share and parametric options alike).
  std::optional<std::string> parameter(const sambaShare& share, std::string_view name) const;
  /// The share's path, or empty.
  std::string path(const sambaShare& share) const;
  /// Whether the share's vfs objects name full_audit.
  bool loadsFullAudit(const sambaShare& share) const;
};

sambaSetup parseTestparm(std::string_view output);

/// What --check needs to judge the shares under Nextcloud's data directory.
struct shareCheckInput {
  /// Nextcloud's data directory as smbd's paths show it, normalised.
  std::string dataDirectory;
  /// The ids `occ groupfolders:list` knows; nothing when occ could not say.
  std::optional<std::set<std::string>> groupFolderIds;
  /// Whether a path is a directory on this host.
  std::function<bool(const std::string&)> isDirectory;
};

/// The faults of one share whose path is under the data directory, one line
/// each naming the share and the line to write; none for a share elsewhere.
/// Checks: full_audit loaded, full_audit:success logging the operations
/// that are the only trace of a change, its syslog on, a prefix of at least four
/// fields whose fourth names the target that the path holds, a path that
/// is a user's or a group folder's files folder, a group folder that exists.
std::vector<std::string> shareFaults(const sambaSetup& setup, const sambaShare& share, const shareCheckInput& input);

/// Whether `path` lies below `directory` (not equal to it).
bool isBelowDirectory(const std::string& path, const std::string& directory);
