#include "journalwatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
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
    if (auto gap = gapFromShortLine(message)) sink.gapFound(*gap);
    return target;
  }
  checkPrefix(*target);
  scanRequest request;
  request.scope = copies.scopeOf(message, *target, settings.dataDirectory);
  if (request.scope.isEmpty()) return std::nullopt;  // the line changed nothing
  keepRename(message, *target, request);
  registry.addUser(*target);
  const bool folded = sink.awaitsScan(*target);
  sink.markTarget(*target, request);
  announce(*target, request, folded);
  return target;
}

std::optional<std::string> journalMarker::handle(const journalEntry& entry) {
  std::optional<journalMark> mark = intake->take(entry);
  if (intake->positionLost() && !positionLossReported) {
    positionLossReported = true;
    sink.gapFound(positionNotFoundGap());
  }
  if (!mark) {
    // The saved entry, shown again at a resume, was reconciled before.
    if (auto gap = gapFromEntry(entry); gap && intake->lastEntryRead()) sink.gapFound(*gap);
    return std::nullopt;
  }
  scanRequest request;
  request.scope = copies.scopeOf(entry.message, mark->target, settings.dataDirectory);
  // A line that changed nothing counts as read, like one without a target.
  bool folded = false;
  if (!request.scope.isEmpty()) {
    keepRename(entry.message, mark->target, request);
    registry.addUser(mark->target);
    folded = sink.awaitsScan(mark->target);
    sink.markTarget(mark->target, request);
  }
  checkPrefix(mark->target);
  if (request.scope.isEmpty()) return std::nullopt;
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

// Bytes taken from the follower per read(2): a pipe's default capacity, so
// that a burst journalctl wrote at once is marked at once.
constexpr std::size_t READ_CHUNK = 64 * 1024;

}  // namespace

journalWatcher::~journalWatcher() {
  if (fd_ >= 0) close(fd_);
}

void journalWatcher::start() {
  int fd = follower.start(settings.followerCommand);
  // The follower has the journal's group; nothing else this process starts
  // may have it, and the service reads no journal itself from here on.
  if (auto problem = shedJournalGroup()) printWarning("Scans keep the journal's group: ", *problem);
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (fd < 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    printErr("Journal follower could not be started: ", std::strerror(errno));
    if (fd >= 0) {
      close(fd);
      follower.stop(SIGTERM);
      follower.reap();
    }
    ended_ = true;
    return;
  }
  fd_ = fd;
}

void journalWatcher::read() {
  if (fd_ < 0) return;
  char buffer[READ_CHUNK];
  ssize_t got;
  do got = ::read(fd_, buffer, sizeof buffer);
  while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) {
    finish(got == 0);
    return;
  }
  const std::size_t size = static_cast<std::size_t>(got);
  if (exportOutput) {
    reader.feed(buffer, size);
    while (auto entry = reader.next()) marker.handle(*entry);
    return;
  }
  // Each line goes to the marker with its newline, as journalctl wrote it;
  // the lines that lie whole in this read are not copied.
  std::string_view rest(buffer, size);
  for (auto newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
    std::string_view line = rest.substr(0, newline + 1);
    rest.remove_prefix(newline + 1);
    if (partial.empty()) {
      marker.handle(line);
    } else {
      partial.append(line);
      marker.handle(partial);
      partial.clear();
    }
  }
  partial.append(rest);
}

void journalWatcher::finish(bool atEnd) {
  // A last line without its newline is a line still.
  if (!exportOutput && !partial.empty()) marker.handle(std::exchange(partial, {}));
  close(fd_);
  fd_ = -1;
  ended_ = true;
  const bool endWasAskedFor = follower.stopRequested();
  // A follower whose output ended is exiting; after a read error it may
  // not be, so ask it to.
  if (!atEnd) follower.stop(SIGTERM);
  follower.reap();
  if (!endWasAskedFor) printErr("Journal stream ended: ", settings.followerCommand);
}

void journalWatcher::kill() {
  if (ended_) return;
  follower.stop(SIGKILL);
  close(fd_);
  fd_ = -1;
  ended_ = true;
  follower.reap();
}
