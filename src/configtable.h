#pragma once

#include <span>
#include <string>
#include <string_view>

#include "configfilemanager.h"

/// Where the configuration is read from when no --config names a file: the
/// working directory, which the shipped unit sets.
inline constexpr const char* DEFAULT_CONFIG_FILE_PATH = "./quillmere.config";

/// How a key's value is read.
enum class configValueKind {
  /// Taken as written; its consumer checks what it must.
  text,
  /// "yes" or "no"; anything else is reported and the default used.
  yesNo,
  /// A whole number in [minimum, maximum], digits only; anything else is
  /// reported and the default used.
  wholeNumber,
};

/// One key the service knows: one row of the configuration table.
struct configKey {
  std::string_view name;
  /// The value used when the key is absent, as it would be written in the
  /// file; empty when absence means "none".
  std::string_view defaultValue;
  configValueKind kind = configValueKind::text;
  unsigned long long minimum = 0;
  unsigned long long maximum = 0;
  /// One line for --help and the man page's key list.
  std::string_view help;
};

/// Every key, in the order the man page describes them. The known keys, the
/// man page's list (checked against it by a test), --help and start-up all
/// read this table, so a new key is one more row in configtable.cpp.
std::span<const configKey> configTable();

/// The row of `name`, or nullptr when the service does not know the key.
const configKey* findConfigKey(std::string_view name);

/// The value of a yesNo key: the file's, or its default when absent or not
/// "yes"/"no" (then with the warning "Invalid KEY, using DEFAULT: value").
bool yesNoValue(const configfilemanager& config, std::string_view key, configProblems& problems);

/// The value of a wholeNumber key: the file's, or its default when absent or
/// out of its row's range (then with the warning "Invalid KEY, using
/// DEFAULT: value").
unsigned long long wholeNumberValue(const configfilemanager& config, std::string_view key,
                                    configProblems& problems);

/// The value of a text key as written, or its row's default when absent.
std::string textValue(const configfilemanager& config, std::string_view key);

/// One warning per key of `config` that has no row, naming it: a typo would
/// otherwise silently leave a default in place.
void reportUnknownKeys(const configfilemanager& config, configProblems& problems);
