/*
 * Reads the configuration file afresh and works out what the service would run with next, leaving
 * it to the caller to take that up. A file that cannot be read, or one with errors, ends the
 * reload with a summary and no `next`; warnings alone do not. Otherwise each row of the
 * configuration table is compared with the value in force, and the differences are named in the
 * summary.
 */
#include "configreload.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "configtable.h"
#include "journalfollower.h"
#include "journalwatcher.h"
#include "occcommand.h"

namespace {

// The keys whose new value the loop takes at once.
constexpr std::array LIVE_KEYS{
    std::string_view(OCC_COMMAND_KEY),         std::string_view(CONTAINER_NAME_KEY),
    std::string_view(SCAN_CONCURRENCY_KEY),    std::string_view(SCAN_RETRY_MAX_SECONDS_KEY),
    std::string_view(SCAN_TIMEOUT_SECONDS_KEY), std::string_view(SCAN_STOP_GRACE_SECONDS_KEY),
    std::string_view(COMPANION_APP_KEY),       std::string_view(COMPANION_TIMEOUT_SECONDS_KEY),
    std::string_view(QUIET_KEY),
};

bool isLive(std::string_view key) { return std::find(LIVE_KEYS.begin(), LIVE_KEYS.end(), key) != LIVE_KEYS.end(); }

// What a key's line says in the file: "KEY=value", or "KEY unset".
std::string shown(const configfilemanager& config, std::string_view key) {
  auto value = config.find(key);
  return std::string(key) + (value ? "=" + *value : " unset");
}

}  // namespace

configReload reloadConfig(const std::string& path, const liveConfig& running, const configfilemanager& atStart) {
  configReload reload;
  configFileRead read = readConfigFile(path);
  if (!read.config) {
    reload.errors.push_back(read.error);
    reload.summary = "Configuration not reloaded, " + path + " could not be read: the running one stays";
    return reload;
  }
  auto config = std::make_shared<const configfilemanager>(std::move(*read.config));
  configProblems problems;
  reportUnknownKeys(*config, problems);
  checkOccCommand(*config, problems);
  const scanSettings scans = loadScanSettings(*config, problems);
  const watchSettings watching = loadWatchSettings(*config, problems);
  // Copied before the errors are looked at, so that a refused file reports its warnings too.
  for (const auto& warning : config->warnings()) reload.warnings.push_back(warning);
  reload.warnings.insert(reload.warnings.end(), problems.warnings.begin(), problems.warnings.end());
  reload.errors = problems.errors;
  if (!reload.errors.empty()) {
    reload.summary = "Configuration not reloaded, " + std::to_string(reload.errors.size()) +
                     (reload.errors.size() == 1 ? " error" : " errors") + " in " + path + ": the running one stays";
    return reload;
  }
  std::string changed;
  std::string waiting;
  for (const auto& key : configTable()) {
    const bool live = isLive(key.name);
    // `next` carries the whole new file, waiting keys included. Were JOURNAL_UNITS compared with
    // the running file, a second reload would find it equal and no longer say that a restart is
    // due; `atStart` keeps it listed. Texts are compared, not meanings: SCAN_CONCURRENCY going
    // from unset to 4, its default, counts as changed.
    if ((live ? *running.config : atStart).find(key.name) == config->find(key.name)) continue;
    if (live)
      changed += (changed.empty() ? "" : ", ") + shown(*config, key.name);
    else
      waiting += (waiting.empty() ? "" : ", ") + std::string(key.name);
  }
  reload.summary = "Configuration reloaded: " + (changed.empty() ? std::string("nothing changed") : changed);
  if (!waiting.empty()) reload.summary += "; a restart applies " + waiting;
  reload.next = liveConfig{config, scans, watching.quiet};
  return reload;
}
