/*
 * Builds the scan scheduler's settings by passing each configuration key to a reader for whole
 * numbers or for yes/no, with one shared problem list for them all, and words the reason given for
 * a timed-out scan.
 */
#include "scansettings.h"

#include "configtable.h"

scanSettings loadScanSettings(const configfilemanager& config, configProblems& problems) {
  scanSettings settings;
  settings.concurrency = static_cast<unsigned>(wholeNumberValue(config, SCAN_CONCURRENCY_KEY, problems));
  settings.retryMaxDelay = std::chrono::seconds(wholeNumberValue(config, SCAN_RETRY_MAX_SECONDS_KEY, problems));
  settings.timeout = std::chrono::seconds(wholeNumberValue(config, SCAN_TIMEOUT_SECONDS_KEY, problems));
  settings.reconcileEverything = yesNoValue(config, RECONCILE_EVERYTHING_KEY, problems);
  settings.companionApp = yesNoValue(config, COMPANION_APP_KEY, problems);
  settings.stopGrace = std::chrono::seconds(wholeNumberValue(config, SCAN_STOP_GRACE_SECONDS_KEY, problems));
  settings.companionTimeout =
      std::chrono::seconds(wholeNumberValue(config, COMPANION_TIMEOUT_SECONDS_KEY, problems));
  return settings;
}

std::string timedOutText(std::chrono::seconds timeout) {
  // The count stays in seconds: two minutes reads "timed out after 120 s".
  return "timed out after " + std::to_string(timeout.count()) + " s";
}
