/*
 * Turns the scheduler's optional configuration keys into a scanSettings. loadScanSettings starts
 * from the struct's defaults and overwrites a field only when its key holds an acceptable value,
 * so a bad value costs a warning and the default stays. Whole numbers go through readNumber, which
 * checks the range before the caller converts the result.
 */
#include "scansettings.h"

#include <charconv>
#include <optional>
#include <string>

#include "gapreconcile.h"

namespace {

// A year: longer settings are surely typos, and keeping them small keeps the
// scheduler's deadline arithmetic far from overflow.
constexpr unsigned long long MAX_SECONDS = 366ULL * 24 * 3600;
constexpr unsigned long long MAX_CONCURRENCY = 4096;

// The value of `key` as a whole number in [minimum, maximum], or nothing when
// the key is absent or its value is reported as invalid.
std::optional<unsigned long long> readNumber(const configfilemanager& config, configProblems& problems,
                                             std::string_view key, unsigned long long minimum,
                                             unsigned long long maximum, unsigned long long fallback) {
  auto found = config.find(key);
  if (!found) return std::nullopt;
  const std::string& value = *found;
  unsigned long long number = 0;
  const char* end = value.data() + value.size();
  // from_chars stops at the first character that is no digit, so "30s" leaves `stop` before the
  // "s" and fails the test against `end` below. A leading space or sign and an overflowing number
  // set `error`.
  auto [stop, error] = std::from_chars(value.data(), end, number);
  if (value.empty() || error != std::errc() || stop != end || number < minimum || number > maximum) {
    problems.warnings.push_back("Invalid " + std::string(key) + ", using " + std::to_string(fallback) + ": " + value);
    return std::nullopt;
  }
  return number;
}

}  // namespace

scanSettings loadScanSettings(const configfilemanager& config, configProblems& problems) {
  scanSettings settings;
  // The fallback is only the number named in the warning; the default itself stays because nothing
  // is assigned.
  if (auto n = readNumber(config, problems, SCAN_SETTINGS_KEYS[0], 1, MAX_CONCURRENCY, settings.concurrency))
    settings.concurrency = static_cast<unsigned>(*n);
  if (auto n = readNumber(config, problems, SCAN_SETTINGS_KEYS[1], 1, MAX_SECONDS,
                          static_cast<unsigned long long>(settings.retryMaxDelay.count())))
    settings.retryMaxDelay = std::chrono::seconds(*n);
  // Zero is allowed here, as it means no limit.
  if (auto n = readNumber(config, problems, SCAN_SETTINGS_KEYS[2], 0, MAX_SECONDS,
                          static_cast<unsigned long long>(settings.timeout.count())))
    settings.timeout = std::chrono::seconds(*n);
  settings.reconcileEverything = loadReconcileEverything(config, problems);
  // The match is exact, so "Yes" or "1" warns and counts as no.
  if (auto value = config.find(SCAN_SETTINGS_KEYS[4])) {
    if (*value == "yes") {
      settings.companionApp = true;
    } else if (*value != "no") {
      problems.warnings.push_back("Invalid " + std::string(SCAN_SETTINGS_KEYS[4]) + ", using no: " + *value);
    }
  }
  if (auto n = readNumber(config, problems, SCAN_SETTINGS_KEYS[5], 1, MAX_SECONDS,
                          static_cast<unsigned long long>(settings.stopGrace.count())))
    settings.stopGrace = std::chrono::seconds(*n);
  return settings;
}
