/*
 * Holds one row for each configuration key, with its default, kind and range, and reads values out
 * of a parsed file by it. The typed readers find the key's row through rowOf(), take what the file
 * sets, and fall back to the row's default. A value that does not fit its row adds a warning and
 * not an error, so it does not keep the service from starting. Asking for a key that has no row of
 * the right kind throws instead.
 */
#include "configtable.h"

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "wholenumber.h"

namespace {

// A year: longer settings are surely typos, and keeping them small keeps the
// scheduler's deadline arithmetic far from overflow.
constexpr unsigned long long MAX_SECONDS = 366ULL * 24 * 3600;

using kind = configValueKind;

// Adding a key is adding its row here (and its entry in doc/quillmere.8.in,
// which configtable_test holds to this table).
constexpr std::array CONFIG_TABLE = {
    configKey{"NEXTCLOUD_CONTAINER_NAME", "", kind::text, 0, 0,
              "the container that runs Nextcloud; replaces %1% in the occ command"},
    configKey{"NEXTCLOUD_OCC_COMMAND", "docker exec --user www-data %1% /var/www/html/occ", kind::text, 0, 0,
              "the command up to and including occ, one simple command"},
    configKey{"JOURNAL_UNITS", "smbd", kind::text, 0, 0, "the units whose journal is followed, separated by spaces"},
    configKey{"NEXTCLOUD_USERS", "", kind::text, 0, 0, "user names announced at start-up, separated by spaces"},
    configKey{"NEXTCLOUD_GROUPFOLDER_IDS", "", kind::text, 0, 0,
              "group folder ids announced at start-up, separated by spaces"},
    configKey{"NEXTCLOUD_COMPANION_APP", "no", kind::yesNo, 0, 0,
              "yes: scans and renames go to the companion app's occ quillmere:apply"},
    configKey{"NEXTCLOUD_DATA_DIRECTORY", "", kind::text, 0, 0,
              "Nextcloud's data directory as smbd's paths show it; scans then cover only what changed"},
    configKey{"STATE_FILE", "", kind::text, 0, 0,
              "the file that keeps the place in the journal and the scans still owed"},
    configKey{"SCAN_CONCURRENCY", "4", kind::wholeNumber, 1, 4096, "at most this many scans run at once"},
    configKey{"SCAN_RETRY_MAX_SECONDS", "300", kind::wholeNumber, 1, MAX_SECONDS,
              "the longest wait before a failed scan is retried"},
    configKey{"SCAN_TIMEOUT_SECONDS", "0", kind::wholeNumber, 0, MAX_SECONDS,
              "a scan that runs longer is stopped and retried; 0 for no timeout"},
    configKey{"QUIET", "no", kind::yesNo, 0, 0,
              "yes: no comments in the start-up echo, one \"User find:\" per scan owed"},
    configKey{"RECONCILE_EVERYTHING", "no", kind::yesNo, 0, 0,
              "yes: a journal gap also runs occ's scans of every user and every group folder"},
    configKey{"SCAN_STOP_GRACE_SECONDS", "90", kind::wholeNumber, 1, MAX_SECONDS,
              "how long a stopped scan has between SIGTERM and SIGKILL"},
    configKey{"COMPANION_TIMEOUT_SECONDS", "1800", kind::wholeNumber, 1, MAX_SECONDS,
              "one request to the companion app that takes longer is scanned without it"},
};

// The row of `key`, which the caller names in code: a key without a row is a
// fault of this program, not of the file.
const configKey& rowOf(std::string_view key, configValueKind expected) {
  const configKey* row = findConfigKey(key);
  // The kind is checked as well as the name, so that a default is read only as what it is: QUIET
  // asked for as a whole number throws here, before its "no" could reach the number parser.
  if (row == nullptr || row->kind != expected)
    throw std::logic_error("no configuration key of this kind: " + std::string(key));
  return *row;
}

std::optional<unsigned long long> wholeNumber(std::string_view text) {
  return parseWholeNumber<unsigned long long>(text);
}

void reportInvalid(const configKey& row, const std::string& value, configProblems& problems) {
  // The rejected value comes last: SCAN_CONCURRENCY=0 gives "Invalid SCAN_CONCURRENCY, using 4:
  // 0".
  problems.warnings.push_back("Invalid " + std::string(row.name) + ", using " + std::string(row.defaultValue) +
                              ": " + value);
}

}  // namespace

std::span<const configKey> configTable() { return CONFIG_TABLE; }

const configKey* findConfigKey(std::string_view name) {
  // A reference, not a copy: the pointer returned is into the table, which lives as long as the
  // program.
  for (const auto& row : CONFIG_TABLE)
    if (row.name == name) return &row;
  return nullptr;
}

bool yesNoValue(const configfilemanager& config, std::string_view key, configProblems& problems) {
  const configKey& row = rowOf(key, kind::yesNo);
  const bool fallback = row.defaultValue == "yes";
  auto value = config.find(key);
  if (!value) return fallback;
  // Matched exactly, and the file's parser keeps spaces: "Yes" or "yes " is invalid and gives the
  // default with a warning.
  if (*value == "yes") return true;
  if (*value == "no") return false;
  reportInvalid(row, *value, problems);
  return fallback;
}

unsigned long long wholeNumberValue(const configfilemanager& config, std::string_view key,
                                    configProblems& problems) {
  const configKey& row = rowOf(key, kind::wholeNumber);
  // Dereferenced without a check, so the default of every wholeNumber row must parse as a number.
  // It is not held against the row's range either; a new row has to get both right.
  const unsigned long long fallback = *wholeNumber(row.defaultValue);
  auto value = config.find(key);
  if (!value) return fallback;
  auto number = wholeNumber(*value);
  // Both bounds are allowed: SCAN_CONCURRENCY takes 1 and 4096, while 4097 falls back to 4. A
  // number out of range is replaced by the default, not moved to the nearest bound.
  if (!number || *number < row.minimum || *number > row.maximum) {
    reportInvalid(row, *value, problems);
    return fallback;
  }
  return *number;
}

std::string textValue(const configfilemanager& config, std::string_view key) {
  // A key set to an empty value yields that empty text; the default stands in only for a key that
  // no line sets. The argument of value_or() is evaluated either way, so a key without a text row
  // throws even when the file sets it.
  return config.find(key).value_or(std::string(rowOf(key, kind::text).defaultValue));
}

void reportUnknownKeys(const configfilemanager& config, configProblems& problems) {
  // keys() holds a repeated key once, so an unknown key is warned about once however many lines
  // set it.
  for (const auto& key : config.keys())
    if (findConfigKey(key) == nullptr) problems.warnings.push_back("Unknown key in the configuration: " + key);
}
