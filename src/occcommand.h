#pragma once

#include <string>
#include <string_view>

#include "configfilemanager.h"

/// The key that holds the command up to and including occ.
inline constexpr const char* OCC_COMMAND_KEY = "NEXTCLOUD_OCC_COMMAND";
/// The occ command used when OCC_COMMAND_KEY is not set.
inline constexpr const char* DEFAULT_OCC_COMMAND = "docker exec --user www-data %1% /var/www/html/occ";
/// Stands for the value of CONTAINER_NAME_KEY in the occ command.
inline constexpr std::string_view CONTAINER_PLACEHOLDER = "%1%";

/// True when `occCommand` names the container, so that CONTAINER_NAME_KEY
/// must be set.
bool occCommandNeedsContainer(std::string_view occCommand);

/// The configured occ command (or the default) with each CONTAINER_PLACEHOLDER
/// replaced by the container name, as the admin wrote both: the scan's
/// arguments follow it after one space. Throws std::out_of_range when the
/// command needs the container name and none is configured.
std::string occCommandPrefix(configfilemanager& config);
