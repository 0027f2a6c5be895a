#include "journalwatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output.h"

std::optional<std::string> targetFromJournalLine(std::string_view line) {
  // The name ends where a C string of the line would; only the terminator is
  // dropped, so a carriage return before it stays part of the name.
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Find the fourth field the way splitString would cut it, without cutting
  // the rest of the line: it runs from the third "|" to the fourth one, or to
  // the end, where a final field only exists if it is not empty.
  std::size_t start = 0;
  for (int bar = 0; bar < 3; ++bar) {
    std::size_t at = line.find('|', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  std::size_t end = line.find('|', start);
  if (end == std::string_view::npos) {
    if (start == line.size()) return std::nullopt;
    end = line.size();
  }
  return std::string(line.substr(start, end - start));
}

void markTarget(const std::string& target, userManager& registry, std::mutex& mtx, wakeupSignal& wakeup) {
  bool firstMark;
  {
    std::lock_guard lock(mtx);
    // Only the first mark since the dispatcher last collected wakes it: that
    // collection comes after the wake-up and takes every later mark too.
    // Waking it for each line of a burst cost more than the line itself.
    firstMark = !registry.hasPendingScan();
    registry.addUser(target);
    registry.requestScan(target);
  }
  if (firstMark) wakeup.notify();
  printOut("User find: ", target);
}

void watchJournal(const std::string& followerCommand, journalFollower& follower, userManager& registry,
                  std::mutex& mtx, wakeupSignal& wakeup, bool& journalEnded) {
  int fd = follower.start(followerCommand);
  FILE* stream = fd < 0 ? nullptr : fdopen(fd, "r");
  if (stream == nullptr) {
    printErr("Journal follower could not be started: ", std::strerror(errno));
    if (fd >= 0) {
      close(fd);
      follower.stop(SIGTERM);
      follower.reap();
    }
  } else {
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
      if (auto target = targetFromJournalLine({buffer, static_cast<std::size_t>(length)}))
        markTarget(*target, registry, mtx, wakeup);
    }
    std::free(buffer);
    const bool atEnd = std::feof(stream) != 0;
    std::fclose(stream);
    const bool endWasAskedFor = follower.stopRequested();
    // A follower whose output ended is exiting; after a read error it may
    // not be, so ask it to.
    if (!atEnd) follower.stop(SIGTERM);
    follower.reap();
    if (!endWasAskedFor) printErr("Journal stream ended: ", followerCommand);
  }

  {
    std::lock_guard lock(mtx);
    journalEnded = true;
  }
  wakeup.notify();
}
