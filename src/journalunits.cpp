/*
 * Turns a space-separated list of unit names into a journalctl command line for the shell, quoting
 * a name only when it holds characters outside a plain set.
 */
#include "journalunits.h"

#include <stdexcept>

#include "shellword.h"
#include "splitstring.h"

namespace {

// Characters that mean nothing to the shell, and suffice for every ordinary
// unit name ("smbd", "samba-ad-dc", "getty@tty1.service").
bool isPlainUnitName(std::string_view name) {
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '@' || c == ':';
    if (!plain) return false;
  }
  // An empty name is not plain: unquoted, it would vanish from the command and -u would take the
  // next word.
  return !name.empty();
}

}  // namespace

std::string unitShellWord(std::string_view name) {
  return isPlainUnitName(name) ? std::string(name) : quoteShellWord(name);
}

std::vector<std::string> journalUnitNames(std::string_view units) {
  std::vector<std::string> names = splitString(units, ' ');
  std::erase(names, std::string());
  return names;
}

std::string journalctlOfUnits(const std::vector<std::string>& units) {
  // With no units there is no -u option, and journalctl then does not filter by unit.
  std::string command = "journalctl";
  for (const auto& name : units) {
    command += " -u ";
    command += unitShellWord(name);
  }
  return command;
}

std::string journalFollowerCommand(std::string_view units) {
  return journalctlOfUnits(journalUnitNames(units)) + " --since now -f";
}

std::string journalFollowerCommand(configfilemanager& config) {
  try {
    return journalFollowerCommand(config.getValue(JOURNAL_UNITS_KEY));
  } catch (const std::out_of_range&) {
    // Only a std::out_of_range leads to the default units; an empty configured value is used as it
    // is.
    return journalFollowerCommand(DEFAULT_JOURNAL_UNITS);
  }
}
