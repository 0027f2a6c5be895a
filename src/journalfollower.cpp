#include "journalfollower.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>

int journalFollower::start(const std::string& command) {
  auto child = childProcess::start(command, true);
  if (!child) return -1;
  int fd = child->releaseOutputFd();
  std::lock_guard guard(lock);
  process = std::move(child);
  if (stopping) process->signalGroup(SIGTERM);
  return fd;
}

void journalFollower::stop(int signal) {
  std::lock_guard guard(lock);
  stopping = true;
  if (process) process->signalGroup(signal);
}

bool journalFollower::stopRequested() {
  std::lock_guard guard(lock);
  return stopping;
}

void journalFollower::reap() {
  int pidfd = -1;
  {
    std::lock_guard guard(lock);
    if (!process) return;
    pidfd = process->pidfd();
  }
  // Wait for the end without the lock, so that stop() never waits behind a
  // follower that lingers after closing its output. Until it is reaped below,
  // its pid and group id cannot be reused, so stop() cannot hit a stranger.
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard guard(lock);
  process->waitForExit();
  process.reset();
}
