#pragma once

#include <string_view>

/// What a scan target's name says. A target is a Nextcloud user's name, or
/// a group folder's key: GROUPFOLDER_PREFIX and the folder's id.

/// The prefix that turns a group-folder id into a target name.
inline constexpr const char* GROUPFOLDER_PREFIX = "__groupfolders/";
/// Any name holding this text is a group-folder key.
inline constexpr const char* GROUPFOLDER_MARKER = "__groupfolder";

/// True for a group folder's key: a name that holds GROUPFOLDER_MARKER.
inline bool isGroupFolderTarget(std::string_view name) {
  return name.find(GROUPFOLDER_MARKER) != std::string_view::npos;
}
