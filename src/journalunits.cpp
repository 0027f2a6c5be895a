#include "journalunits.h"

#include <stdexcept>

#include "shellword.h"

namespace {

// Characters that mean nothing to the shell, and suffice for every ordinary
// unit name ("smbd", "samba-ad-dc", "getty@tty1.service").
bool isPlainUnitName(std::string_view name) {
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '@' || c == ':';
    if (!plain) return false;
  }
  return !name.empty();
}

}  // namespace

std::string unitShellWord(std::string_view name) {
  return isPlainUnitName(name) ? std::string(name) : quoteShellWord(name);
}

std::vector<std::string> journalUnitNames(std::string_view units) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(' ', start);
    if (end == std::string_view::npos) end = units.size();
    if (end > start) names.emplace_back(units.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string journalFollowerCommand(std::string_view units) {
  std::string command = "journalctl";
  for (const auto& name : journalUnitNames(units)) {
    command += " -u ";
    command += unitShellWord(name);
  }
  command += " --since now -f";
  return command;
}

std::string journalFollowerCommand(configfilemanager& config) {
  try {
    return journalFollowerCommand(config.getValue(JOURNAL_UNITS_KEY));
  } catch (const std::out_of_range&) {
    return journalFollowerCommand(DEFAULT_JOURNAL_UNITS);
  }
}
