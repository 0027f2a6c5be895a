/*
 * Feeds small KEY=value texts through configfilemanager into loadScanSettings and checks both the
 * resulting settings and the warnings collected in a configProblems. Each case starts from a fresh
 * problems object, so messages cannot leak from one row to the next. The rule being pinned is that
 * an unusable value falls back to the default for that key and adds one warning quoting the
 * rejected text, while a missing key takes its default silently.
 */
#include "scansettings.h"

#include <gtest/gtest.h>

#include <string>

#include "configfilemanager.h"

namespace {

// A row must spell out the default (4, 300 or 0) for any key its lines leave out or get wrong. The
// err field holds the exact warning text in report order, with a newline after each warning.
struct SettingCase {
  std::string name;
  std::string lines;
  unsigned concurrency;
  long long retryMaxSeconds;
  long long timeoutSeconds;
  std::string err;
};

TEST(ScanSettings, ValuesTable) {
  // For the timeout, 0 is both the default and a legal value, so the number alone cannot show a
  // rejection; the warning does. In the huge row, 18446744073709551616 is 2^64, which would wrap
  // to 0 in 64 bits and pass as valid if overflow went unnoticed.
  const SettingCase cases[] = {
      {"defaults", "", 4, 300, 0, ""},
      {"valid", "SCAN_CONCURRENCY=16\nSCAN_RETRY_MAX_SECONDS=60\nSCAN_TIMEOUT_SECONDS=3600\n", 16, 60, 3600,
       ""},
      {"smallest", "SCAN_CONCURRENCY=1\nSCAN_RETRY_MAX_SECONDS=1\nSCAN_TIMEOUT_SECONDS=0\n", 1, 1, 0, ""},
      {"zero where a positive number is needed", "SCAN_CONCURRENCY=0\nSCAN_RETRY_MAX_SECONDS=0\n", 4, 300, 0,
       "Invalid SCAN_CONCURRENCY, using 4: 0\nInvalid SCAN_RETRY_MAX_SECONDS, using 300: 0\n"},
      {"negative", "SCAN_CONCURRENCY=-2\nSCAN_TIMEOUT_SECONDS=-1\n", 4, 300, 0,
       "Invalid SCAN_CONCURRENCY, using 4: -2\nInvalid SCAN_TIMEOUT_SECONDS, using 0: -1\n"},
      {"garbage", "SCAN_CONCURRENCY=four\nSCAN_RETRY_MAX_SECONDS=5m\nSCAN_TIMEOUT_SECONDS=0x10\n", 4, 300, 0,
       "Invalid SCAN_CONCURRENCY, using 4: four\nInvalid SCAN_RETRY_MAX_SECONDS, using 300: 5m\n"
       "Invalid SCAN_TIMEOUT_SECONDS, using 0: 0x10\n"},
      {"spaces are part of the value, a final carriage return is not",
       "SCAN_CONCURRENCY= 8\nSCAN_TIMEOUT_SECONDS=9\r\n", 4, 300, 9, "Invalid SCAN_CONCURRENCY, using 4:  8\n"},
      {"plus sign", "SCAN_CONCURRENCY=+3\n", 4, 300, 0, "Invalid SCAN_CONCURRENCY, using 4: +3\n"},
      {"empty value", "SCAN_CONCURRENCY=\n", 4, 300, 0, "Invalid SCAN_CONCURRENCY, using 4: \n"},
      {"largest", "SCAN_CONCURRENCY=4096\nSCAN_RETRY_MAX_SECONDS=31622400\nSCAN_TIMEOUT_SECONDS=31622400\n",
       4096, 31622400, 31622400, ""},
      {"beyond the largest", "SCAN_CONCURRENCY=4097\nSCAN_RETRY_MAX_SECONDS=31622401\n", 4, 300, 0,
       "Invalid SCAN_CONCURRENCY, using 4: 4097\nInvalid SCAN_RETRY_MAX_SECONDS, using 300: 31622401\n"},
      {"huge", "SCAN_CONCURRENCY=99999999999999999999999\nSCAN_TIMEOUT_SECONDS=18446744073709551616\n", 4,
       300, 0,
       "Invalid SCAN_CONCURRENCY, using 4: 99999999999999999999999\n"
       "Invalid SCAN_TIMEOUT_SECONDS, using 0: 18446744073709551616\n"},
      {"the first of a repeated key holds", "SCAN_CONCURRENCY=2\nSCAN_CONCURRENCY=x\n", 2, 300, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configProblems problems;
    const scanSettings settings = loadScanSettings(configfilemanager(c.lines), problems);
    std::string err;
    for (const auto& warning : problems.warnings) err += warning + "\n";
    // Bad values must stay warnings, so these inputs may not produce an entry in errors.
    EXPECT_TRUE(problems.errors.empty());
    EXPECT_EQ(settings.concurrency, c.concurrency);
    EXPECT_EQ(settings.retryMaxDelay.count(), c.retryMaxSeconds);
    EXPECT_EQ(settings.timeout.count(), c.timeoutSeconds);
    EXPECT_EQ(err, c.err);
  }
}

// Unlike the timeout, the grace period rejects 0: the smallest accepted value is 1, and 0 falls
// back to 90 with a warning.
TEST(ScanSettings, StopGrace) {
  const struct {
    std::string lines;
    long long graceSeconds;
    std::string err;
  } cases[] = {
      {"", 90, ""},
      {"SCAN_STOP_GRACE_SECONDS=30\n", 30, ""},
      {"SCAN_STOP_GRACE_SECONDS=1\n", 1, ""},
      {"SCAN_STOP_GRACE_SECONDS=0\n", 90, "Invalid SCAN_STOP_GRACE_SECONDS, using 90: 0\n"},
      {"SCAN_STOP_GRACE_SECONDS=1m\n", 90, "Invalid SCAN_STOP_GRACE_SECONDS, using 90: 1m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    configProblems problems;
    const scanSettings settings = loadScanSettings(configfilemanager(c.lines), problems);
    std::string err;
    for (const auto& warning : problems.warnings) err += warning + "\n";
    EXPECT_EQ(settings.stopGrace.count(), c.graceSeconds);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
