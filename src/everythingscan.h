#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "configfilemanager.h"

/// The scheduler's names for occ's scans of every user and of every group
/// folder (`files:scan --all`, `groupfolders:scan --all`), which a reconcile
/// with RECONCILE_EVERYTHING runs. Each holds a "|", which no name from the
/// journal can (the fourth field ends at one), and a space, which no
/// configured name can (NEXTCLOUD_USERS and NEXTCLOUD_GROUPFOLDER_IDS are
/// split at spaces), so neither is ever a real target's name.
inline constexpr std::string_view EVERY_USER_TARGET = "|every user";
inline constexpr std::string_view EVERY_GROUPFOLDER_TARGET = "|every group folder";

/// The command of EVERY_USER_TARGET or EVERY_GROUPFOLDER_TARGET: the occ
/// command (occCommandPrefix) and " files:scan --all" or
/// " groupfolders:scan --all"; nothing for any other name.
std::optional<std::string> everythingScanCommand(std::string_view name, const configfilemanager& config);
