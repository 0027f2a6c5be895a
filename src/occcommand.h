#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "configfilemanager.h"

/// The key that holds the command up to and including occ.
inline constexpr const char* OCC_COMMAND_KEY = "NEXTCLOUD_OCC_COMMAND";
/// The container that the occ command's "%1%" stands for.
inline constexpr const char* CONTAINER_NAME_KEY = "NEXTCLOUD_CONTAINER_NAME";
/// The occ command used when OCC_COMMAND_KEY is not set.
inline constexpr const char* DEFAULT_OCC_COMMAND = "docker exec --user www-data %1% /var/www/html/occ";
/// Stands for the value of CONTAINER_NAME_KEY in the occ command.
inline constexpr std::string_view CONTAINER_PLACEHOLDER = "%1%";

/// True when `occCommand` names the container, so that CONTAINER_NAME_KEY
/// must be set.
bool occCommandNeedsContainer(std::string_view occCommand);

/// The configured occ command (or the default) with each CONTAINER_PLACEHOLDER
/// replaced by the container name, as the admin wrote both: the scan's
/// arguments follow it after one space. A missing container name counts as
/// empty; checkOccCommand() reports it.
std::string occCommandPrefix(const configfilemanager& config);

/// Why `prefix` (an occCommandPrefix()) cannot safely have a quoted word
/// appended and run through /bin/sh as one simple command, or nothing when it
/// can: it must split into shell words with balanced quotes, hold no comment
/// and no ";", "|", "&", ">", "<", "(", ")", "${", newline or backslash at its
/// end outside quotes, and no backtick or "$(" outside single quotes. The
/// start and `--check` both ask it, so `--check` runs nothing the start
/// would refuse.
std::optional<std::string> occCommandFlaw(std::string_view prefix);

/// Reports into `problems` a missing container name that the command needs
/// and an occ command that occCommandFlaw() rejects.
void checkOccCommand(const configfilemanager& config, configProblems& problems);
