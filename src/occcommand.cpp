#include "occcommand.h"

#include <stdexcept>

namespace {

// Replaces each placeholder of `text`, resuming after the inserted value so a
// placeholder inside the value itself is left alone.
void replacePlaceholder(std::string& text, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(CONTAINER_PLACEHOLDER, at)) != std::string::npos) {
    text.replace(at, CONTAINER_PLACEHOLDER.size(), value);
    at += value.size();
  }
}

}  // namespace

bool occCommandNeedsContainer(std::string_view occCommand) {
  return occCommand.find(CONTAINER_PLACEHOLDER) != std::string_view::npos;
}

std::string occCommandPrefix(configfilemanager& config) {
  std::string command;
  try {
    command = config.getValue(OCC_COMMAND_KEY);
  } catch (const std::out_of_range&) {
    command = DEFAULT_OCC_COMMAND;
  }
  if (occCommandNeedsContainer(command)) replacePlaceholder(command, config.getValue(CONTAINER_NAME_KEY));
  return command;
}
