// quillmere: makes Nextcloud rescan what people change over SMB.
//
// One thread, one poll loop: it follows smbd's journal, marks the target
// each entry names, and runs the scans, one per target at a time and a few
// at once, folding marks that arrive during a scan into one further scan and
// retrying the scans that fail.

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "commandline.h"
#include "configfilemanager.h"
#include "configtable.h"
#include "exitstatus.h"
#include "gapreconcile.h"
#include "journalfollower.h"
#include "journalgap.h"
#include "journalgroup.h"
#include "journalposition.h"
#include "journalwatcher.h"
#include "occcommand.h"
#include "output.h"
#include "reloadsignal.h"
#include "rescansocket.h"
#include "scandispatcher.h"
#include "scansettings.h"
#include "servicenotify.h"
#include "setupcheck.h"
#include "stopsignals.h"
#include "usermanager.h"

namespace {

// Prints each line of the file as read (with QUIET, only its settings), then
// what is odd or wrong in it. True when the service may start.
bool reportConfig(const configfilemanager& config, const configProblems& problems, bool quiet) {
  for (const auto& line : config.lines()) {
    if (quiet && (line.empty() || line == "\r" || line.front() == '#')) continue;
    printOut(line);
  }
  for (const auto& warning : config.warnings()) printWarning(warning);
  for (const auto& warning : problems.warnings) printWarning(warning);
  for (const auto& error : problems.errors) printErr(error);
  if (!problems.errors.empty()) return false;
  printOut("Config file loaded successfuly");
  return true;
}

}  // namespace

userManager manager;
journalFollower follower;

int serve(commandLineMode mode, const std::string& configPath) {
  // Whether error lines carry journald's level prefix is fixed now, once.
  stderrErrorLevel();
  // First, so that a SIGTERM during the rest of the start-up (which may run
  // journalctl once) still ends the service cleanly.
  const int stopSignalFd = mode == commandLineMode::serve ? takeOverStopSignals() : -1;
  const int reloadSignalFd = mode == commandLineMode::serve ? takeOverReloadSignal() : -1;
  // Before any child: only the follower keeps the journal's group.
  if (mode == commandLineMode::serve) prepareJournalGroupShedding();
  configFileRead read = readConfigFile(configPath);
  if (!read.config) {
    printErr(read.error);
    return STATUS_CONFIGURATION_ERROR;
  }
  const configfilemanager& config = *read.config;
  configProblems problems;
  reportUnknownKeys(config, problems);
  checkOccCommand(config, problems);
  const scanSettings settings = loadScanSettings(config, problems);
  watchSettings watching = loadWatchSettings(config, problems);
  watching.keepRenames = settings.companionApp;
  if (settings.companionApp && watching.dataDirectory.empty())
    problems.warnings.push_back(std::string("NEXTCLOUD_COMPANION_APP without ") + DATA_DIRECTORY_KEY +
                                ": renames can't be told from smbd's paths, and are scanned as a delete and an add");
  if (mode == commandLineMode::check) {
    return checkSetup({config, problems, watching.units, watching.dataDirectory, watching.stateFile,
                       occCommandPrefix(config)});
  }
  if (!reportConfig(config, problems, watching.quiet)) return STATUS_CONFIGURATION_ERROR;
  manager.tryAddUsersFromConfig(config);
  manager.tryAddGroupIDsFromConfig(config);
  // With a state file the follower resumes where the last run left off; this
  // runs journalctl once, before the loop.
  positionKeeping keeping;
  std::optional<journalEntryIntake> intake;
  journalGap gapAtStart;
  if (!watching.stateFile.empty()) {
    journalFollowerStart start = planJournalFollower(watching.stateFile, watching.units);
    if (start.result != journalFollowerStart::outcome::ready) {
      printErr(start.problem);
      return start.result == journalFollowerStart::outcome::stateFileUnwritable ? STATUS_CONFIGURATION_ERROR
                                                                                : STATUS_TEMPORARY_FAILURE;
    }
    watching.followerCommand = start.command;
    intake.emplace(start.startPosition);
    keeping = {watching.stateFile, journalState{start.onFile, std::move(start.pending)}};
    if (start.fileUnusable) gapAtStart = unusableStateFileGap();
  }
  std::string units;
  for (const auto& unit : watching.units) units += (units.empty() ? "" : " ") + unit;
  serviceNotifier notifier(follower, units);
  const dispatcherLinks links{manager,    config,    follower, watching, stopSignalFd, intake ? &*intake : nullptr,
                              gapAtStart, &notifier, reloadSignalFd, configPath};
  dispatchOutcome outcome = dispatchScans(links, settings, keeping);
  notifier.stopping();
  return outcome == dispatchOutcome::stopped ? 0 : STATUS_TEMPORARY_FAILURE;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "rescan") {
    if (argc != 3 && argc != 4) {
      writeAll(2, usageText().data(), usageText().size());
      return STATUS_USAGE;
    }
    const int status = requestRescan(argv[2], argc == 4 ? argv[3] : "");
    flushOutput(std::chrono::seconds(1));
    return status;
  }
  if (argc == 3 && std::string_view(argv[1]) == "reload") {
    const int status = sendReloadSignal(argv[2]);
    flushOutput(std::chrono::seconds(1));
    return status;
  }
  const commandLineMode mode = parseCommandLine(argc, argv);
  switch (mode) {
    case commandLineMode::version:
      printOut("quillmere ", versionText());
      return 0;
    case commandLineMode::help:
      writeAll(1, usageText().data(), usageText().size());
      return 0;
    case commandLineMode::misuse:
      writeAll(2, usageText().data(), usageText().size());
      return STATUS_USAGE;
    case commandLineMode::serve:
    case commandLineMode::check:
      break;
  }
  const int status = serve(mode, configFilePath(argc, argv));
  // Lines still queued for a slow reader get a moment, never more: the stop
  // must not wait on them.
  flushOutput(std::chrono::seconds(1));
  return status;
}
