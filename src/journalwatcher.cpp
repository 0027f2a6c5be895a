#include "journalwatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "auditline.h"
#include "companionprotocol.h"
#include "configtable.h"
#include "journalexport.h"
#include "journalgroup.h"
#include "output.h"
#include "scanscope.h"

watchSettings loadWatchSettings(const configfilemanager& config, configProblems& problems) {
  watchSettings settings;
  settings.followerCommand = journalFollowerCommand(config);
  checkJournalUnits(config, problems);
  if (auto units = config.find(JOURNAL_UNITS_KEY)) settings.units = journalUnitNames(*units);
  if (auto directory = config.find(DATA_DIRECTORY_KEY)) settings.dataDirectory = normaliseDataDirectory(*directory);
  settings.stateFile = config.find(STATE_FILE_KEY).value_or("");
  settings.quiet = yesNoValue(config, QUIET_KEY, problems);
  return settings;
}

std::optional<std::string> journalMarker::handle(std::string_view message) {
  auto target = targetFromJournalLine(message);
  if (!target) {
    // journald's note has no "|", so only a line without a target can be one.
    if (auto gap = gapFromShortLine(message)) {
      bool wake;
      {
        std::lock_guard lock(links.mtx);
        wake = reportGap(*gap);
      }
      if (wake) links.wakeup.notify();
    }
    return target;
  }
  checkPrefix(*target);
  scanRequest request;
  request.scope = scanScope::fromJournalLine(message, *target, settings.dataDirectory);
  if (request.scope.isEmpty()) return std::nullopt;  // the line changed nothing
  keepRename(message, *target, request);
  bool wake;
  bool folded;
  {
    std::lock_guard lock(links.mtx);
    folded = links.registry.isMarked(*target);
    wake = links.registry.markTarget(*target, request);
  }
  if (wake) links.wakeup.notify();
  announce(*target, request, folded);
  return target;
}

std::optional<std::string> journalMarker::handle(const journalEntry& entry) {
  std::optional<journalMark> mark;
  scanRequest request;
  bool wake = false;
  bool folded = false;
  {
    // The entry is counted and its mark made in one hold of mtx, so that the
    // position the dispatcher saves never runs ahead of a mark.
    std::lock_guard lock(links.mtx);
    mark = links.intake->take(entry);
    if (links.intake->positionLost() && !positionLossReported) {
      positionLossReported = true;
      wakeHeldBack |= reportGap(positionNotFoundGap());
    }
    if (!mark) {
      // The saved entry, shown again at a resume, was reconciled before.
      if (auto gap = gapFromEntry(entry); gap && !links.intake->lastSpan().empty())
        wakeHeldBack |= reportGap(*gap);
      return std::nullopt;
    }
    request.scope = scanScope::fromJournalLine(entry.message, mark->target, settings.dataDirectory);
    // A line that changed nothing counts as read, like one without a target.
    if (!request.scope.isEmpty()) {
      keepRename(entry.message, mark->target, request);
      folded = links.registry.isMarked(mark->target);
      wake = links.registry.markTarget(mark->target, request);
    }
  }
  checkPrefix(mark->target);
  if (request.scope.isEmpty()) return std::nullopt;
  wakeHeldBack |= wake;
  announce(mark->target, request, folded);
  return std::move(mark->target);
}

void journalMarker::keepRename(std::string_view message, const std::string& target, scanRequest& request) const {
  if (!settings.keepRenames) return;
  if (auto rename = renameOfJournalLine(message, target, settings.dataDirectory)) {
    request.renames.push_back(std::move(*rename));
    request.renamesOnly = true;
  }
}

void journalMarker::wakeDispatcher() {
  if (wakeHeldBack) links.wakeup.notify();
  wakeHeldBack = false;
}

bool journalMarker::reportGap(const journalGap& gap) {
  if (links.gaps == nullptr) return false;
  links.gaps->merge(gap);
  return true;
}

void journalMarker::announce(const std::string& target, const scanRequest& request, bool folded) {
  // With QUIET, a line whose mark folds into a scan already owed says
  // nothing new: a 600-file upload is one line, not 2,400.
  if (!settings.quiet || !folded) printOut("User find: ", target);
  // A data directory that does not match smbd's paths costs whole scans,
  // never a change; say so once per target, so that it shows.
  if (request.scope.hadNoPathField() && reportedWithoutPath.insert(target).second)
    printErr(NO_PATH_FIELD_MESSAGE, target);
}

void journalMarker::checkPrefix(const std::string& target) {
  // An operation's name where the target belongs is almost surely a prefix
  // that lacks a field, though it could be a user's name: say it once, and
  // go on as for any target.
  if (reportedShortPrefix || !isAuditOperationName(target)) return;
  reportedShortPrefix = true;
  printErr(SHORT_PREFIX_MESSAGE, target);
}

namespace {

// Reads short output one whole line at a time, however long. True when the
// stream reached its end, false after a read error.
bool readLines(FILE* stream, journalMarker& marker) {
  // stdio would read the pipe 4 KiB at a time, and in a burst each such
  // read wakes the follower to refill one page. A pipe read returns what is
  // there, so a larger buffer adds no wait for a lone line.
  std::vector<char> readBuffer(64 * 1024);
  std::setvbuf(stream, readBuffer.data(), _IOFBF, readBuffer.size());
  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    ssize_t length = getline(&buffer, &capacity, stream);
    if (length < 0) {
      if (!std::feof(stream) && errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      break;
    }
    marker.handle(std::string_view(buffer, static_cast<std::size_t>(length)));
  }
  std::free(buffer);
  return std::feof(stream) != 0;
}

// Reads export output: binary-safe entries with their cursors.
bool readEntries(int fd, journalMarker& marker) {
  journalExportReader reader;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    reader.feed(buffer.data(), static_cast<std::size_t>(got));
    while (auto entry = reader.next()) marker.handle(*entry);
    marker.wakeDispatcher();
  }
}

}  // namespace

void watchJournal(const watcherLinks& links, const watchSettings& settings) {
  journalFollower& follower = links.follower;
  journalMarker marker(links, settings);
  int fd = follower.start(settings.followerCommand);
  // The follower has the journal's group; this thread needs it no longer.
  if (auto problem = shedJournalGroup()) printWarning("The watcher keeps the journal's group: ", *problem);
  FILE* stream = fd < 0 || links.intake != nullptr ? nullptr : fdopen(fd, "r");
  if (fd < 0 || (links.intake == nullptr && stream == nullptr)) {
    printErr("Journal follower could not be started: ", std::strerror(errno));
    if (fd >= 0) {
      close(fd);
      follower.stop(SIGTERM);
      follower.reap();
    }
  } else {
    bool atEnd;
    if (stream != nullptr) {
      atEnd = readLines(stream, marker);
      std::fclose(stream);
    } else {
      atEnd = readEntries(fd, marker);
      close(fd);
    }
    const bool endWasAskedFor = follower.stopRequested();
    // A follower whose output ended is exiting; after a read error it may
    // not be, so ask it to.
    if (!atEnd) follower.stop(SIGTERM);
    follower.reap();
    if (!endWasAskedFor) printErr("Journal stream ended: ", settings.followerCommand);
  }

  {
    std::lock_guard lock(links.mtx);
    links.journalEnded = true;
  }
  links.wakeup.notify();
}
