#include "occcommand.h"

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

std::string configuredCommand(const configfilemanager& config) {
  return config.find(OCC_COMMAND_KEY).value_or(DEFAULT_OCC_COMMAND);
}

}  // namespace

bool occCommandNeedsContainer(std::string_view occCommand) {
  return occCommand.find(CONTAINER_PLACEHOLDER) != std::string_view::npos;
}

std::string occCommandPrefix(const configfilemanager& config) {
  std::string command = configuredCommand(config);
  if (occCommandNeedsContainer(command))
    replacePlaceholder(command, config.find(CONTAINER_NAME_KEY).value_or(""));
  return command;
}

std::optional<std::string> occCommandFlaw(std::string_view prefix) {
  // The scan's target is appended as one single-quoted word; that is only
  // one word of one command if the shell is outside any quote at the end and
  // nothing before it starts a second command or a comment. Substitutions
  // run code even inside double quotes.
  enum class quote { none, single, dual } in = quote::none;
  bool wordStart = true;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = prefix[i];
    const bool blank = c == ' ' || c == '\t';
    if (in == quote::single) {
      if (c == '\'') in = quote::none;
      continue;
    }
    if (c == '`') return "a backtick";
    if (c == '$' && i + 1 < prefix.size() && prefix[i + 1] == '(') return "a \"$(\"";
    // Outside quotes, "${" may split into words or assign as it expands.
    if (in == quote::none && c == '$' && i + 1 < prefix.size() && prefix[i + 1] == '{')
      return "a \"${\" outside quotes";
    if (c == '\\') {
      if (i + 1 == prefix.size()) return "a backslash at its end";
      ++i;
      wordStart = false;
      continue;
    }
    if (in == quote::dual) {
      if (c == '"') in = quote::none;
      continue;
    }
    if (c == '\'') in = quote::single;
    if (c == '"') in = quote::dual;
    if (c == '#' && wordStart) return "a comment outside quotes";
    if (c == ';') return "a \";\" outside quotes";
    if (c == '|') return "a \"|\" outside quotes";
    if (c == '&') return "a \"&\" outside quotes";
    if (c == '\n') return "a newline outside quotes";
    // A redirection would take occ's output away from the verdict (a scan
    // writing into a file counts as done) or feed it something else; a
    // bracket opens a subshell or a function.
    if (c == '>' || c == '<') return std::string("a \"") + (c == '<' && i + 1 < prefix.size() && prefix[i + 1] == '<' ? "<<" : std::string(1, c)) + "\" outside quotes";
    if (c == '(' || c == ')') return std::string("a \"") + c + "\" outside quotes";
    wordStart = blank;
  }
  if (in == quote::single) return "an unbalanced single quote";
  if (in == quote::dual) return "an unbalanced double quote";
  if (prefix.find_first_not_of(" \t") == std::string_view::npos) return "no command";
  return std::nullopt;
}

void checkOccCommand(const configfilemanager& config, configProblems& problems) {
  const std::string command = configuredCommand(config);
  if (occCommandNeedsContainer(command) && !config.find(CONTAINER_NAME_KEY)) {
    problems.errors.push_back("The container's name not added");
    return;
  }
  if (auto flaw = occCommandFlaw(occCommandPrefix(config)))
    problems.errors.push_back(std::string("Invalid ") + OCC_COMMAND_KEY + ", it has " + *flaw + ": " + occCommandPrefix(config));
}
