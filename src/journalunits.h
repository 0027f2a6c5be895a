#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "configfilemanager.h"

/// The key that names the systemd units whose journal the service follows.
inline constexpr const char* JOURNAL_UNITS_KEY = "JOURNAL_UNITS";
/// The units followed when JOURNAL_UNITS_KEY is not set.
inline constexpr const char* DEFAULT_JOURNAL_UNITS = "smbd";

/// The unit names of a JOURNAL_UNITS value: the words between spaces, in
/// order; runs of spaces separate like one. Empty when there is no name.
std::vector<std::string> journalUnitNames(std::string_view units);

/// A unit name as one shell word: as it is when it holds only characters
/// that systemd allows in unit names (less "\\"), quoted otherwise.
std::string unitShellWord(std::string_view name);

/// "journalctl -u NAME ..." for each of `units`, each name written as
/// unitShellWord() writes it: the start of every journalctl command line the
/// service runs.
std::string journalctlOfUnits(const std::vector<std::string>& units);

/// The shell command line that follows the new journal entries of `units`
/// (a JOURNAL_UNITS value): "journalctl -u NAME ... --since now -f". A name
/// made only of the characters systemd allows in unit names, less "\", is
/// written as it is, so the default gives "journalctl -u smbd --since now -f";
/// any other name is quoted as one shell word, so it reaches journalctl as
/// exactly one argument.
std::string journalFollowerCommand(std::string_view units);

/// journalFollowerCommand() of the configured units, or of the default ones.
std::string journalFollowerCommand(configfilemanager& config);
