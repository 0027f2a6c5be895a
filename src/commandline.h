#pragma once

#include <string>
#include <string_view>

/// What the command line asks for.
enum class commandLineMode {
  /// No argument: run the service.
  serve,
  /// --check: check the set-up once and exit.
  check,
  /// --version: print the version.
  version,
  /// --help: print the usage.
  help,
  /// Anything else: print the usage on standard error, exit 2.
  misuse,
};

/// The mode that `argc` and `argv`, as main() gets them, ask for: first,
/// optionally, `--config FILE` (or `--config=FILE`), then one option at most.
commandLineMode parseCommandLine(int argc, const char* const* argv);

/// The configuration file that the command line names with --config, or
/// DEFAULT_CONFIG_FILE_PATH. Meaningful when parseCommandLine() is not
/// misuse.
std::string configFilePath(int argc, const char* const* argv);

/// The usage text, several lines, each ending in a newline, with one line
/// per key of the configuration table.
const std::string& usageText();

/// The version, as the newest entry of the Debian changelog gives it.
std::string_view versionText();

/// The exit status for a misused command line (as getopt tools use).
inline constexpr int STATUS_USAGE = 2;
