/*
 * Compares the name with the two reserved ones and puts the configured occ prefix before the
 * matching scan.
 */
#include "everythingscan.h"

#include "occcommand.h"

std::optional<std::string> everythingScanCommand(std::string_view name, const configfilemanager& config) {
  if (name == EVERY_USER_TARGET) return occCommandPrefix(config) + " files:scan --all";
  if (name == EVERY_GROUPFOLDER_TARGET) return occCommandPrefix(config) + " groupfolders:scan --all";
  return std::nullopt;
}
