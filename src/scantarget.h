#pragma once

#include <string_view>

/// What a scan target's name says: the one place that decides it. A target is
/// a group folder exactly when its name is GROUPFOLDER_PREFIX followed by one
/// or more decimal digits, its id; every other name is a Nextcloud user's,
/// `team__groupfolders` and `__groupfolders/1a` included.

/// The prefix that turns a group-folder id into a target name.
inline constexpr std::string_view GROUPFOLDER_PREFIX = "__groupfolders/";

/// The group folder's id of `name` (its digits, as written), or an empty view
/// when `name` is a user's.
inline std::string_view groupFolderId(std::string_view name) {
  if (!name.starts_with(GROUPFOLDER_PREFIX)) return {};
  const std::string_view id = name.substr(GROUPFOLDER_PREFIX.size());
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return id;
}

/// True for a group folder's key, false for a user.
inline bool isGroupFolderTarget(std::string_view name) { return !groupFolderId(name).empty(); }
