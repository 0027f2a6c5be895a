#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The service's configuration: key=value lines, parsed from text. Pure: it
/// prints nothing, ends nothing and knows no key. Each consumer reads its own
/// keys with find() and reports what is wrong with their values into a
/// configProblems; main() prints and decides. Read-only once built, so any
/// thread may read it.
///
/// A line splits at its first "=": the key is what comes before it, the value
/// everything after it, spaces included; a value of "=" alone, the way
/// earlier releases wrote an empty value, is read as empty. A line that is empty or starts with
/// "#" is ignored; any other line without "=" is reported and ignored. A
/// trailing carriage return is dropped and reported. The first value of a
/// repeated key is kept.
class configfilemanager {
 public:
  explicit configfilemanager(std::string_view text);

  /// The value set for `key`, or nothing when no line sets it.
  std::optional<std::string> find(std::string_view key) const;

  /// The keys set, in the order of their first line.
  const std::vector<std::string>& keys() const { return keyOrder; }
  /// The text's lines as read, without their newline: the text ends with the
  /// line after its final newline, which may be empty.
  const std::vector<std::string>& lines() const { return rawLines; }
  /// One line for each line that was not taken as it stands.
  const std::vector<std::string>& warnings() const { return lineWarnings; }

 private:
  void loadLine(std::string line);

  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> keyOrder;
  std::vector<std::string> rawLines;
  std::vector<std::string> lineWarnings;
};

/// A configuration file read from disk, or why it could not be.
struct configFileRead {
  std::optional<configfilemanager> config;
  /// One line for the admin when `config` is empty.
  std::string error;
};

/// Reads the file at `path`. Refuses, with a line naming the path, a path
/// that does not exist, cannot be read or is not a regular file (a FIFO, a
/// directory, a device), without ever waiting on it.
configFileRead readConfigFile(const std::string& path);

/// What the consumers of the configuration find wrong with their keys.
struct configProblems {
  /// The service must not start: each line says why.
  std::vector<std::string> errors;
  /// A default is used instead, or a value was taken differently than
  /// written; the service starts.
  std::vector<std::string> warnings;
};
