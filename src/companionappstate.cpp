/*
 * Runs occ's app list in a child process, collects its output within a time limit, and finds the
 * app by the position of quoted names in the text, without parsing the JSON. A child that cannot
 * start, runs out of time or exits with an error gives unknown.
 */
#include "companionappstate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "childprocess.h"

companionAppState companionAppStateFrom(std::string_view appList) {
  const auto enabled = appList.find("\"enabled\"");
  const auto disabled = appList.find("\"disabled\"");
  const auto app = appList.find("\"quillmere\"");
  // With neither key the text is no app list, so the app's absence from it proves nothing.
  if (enabled == std::string_view::npos && disabled == std::string_view::npos) return companionAppState::unknown;
  if (app == std::string_view::npos) return companionAppState::notInstalled;
  // Each list is one object: the app is in the one whose key comes last
  // before it.
  const bool inDisabled = disabled != std::string_view::npos && disabled < app &&
                          (enabled == std::string_view::npos || enabled < disabled || enabled > app);
  return inDisabled ? companionAppState::disabled : companionAppState::enabled;
}

companionAppState readCompanionAppState(const std::string& occPrefix, std::chrono::milliseconds bound) {
  auto child = childProcess::start(occPrefix + " app:list --output=json 2>/dev/null", true);
  if (!child) return companionAppState::unknown;
  const int fd = child->outputFd();
  // A blocking read would wait past the limit on a silent child; this way the loop gets to check
  // the time.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string output;
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // Past 1 MiB the output is still read but dropped, so that the child never stalls on a full
      // pipe.
      if (output.size() < (1u << 20)) output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    // Rounded up, so that a last fraction of a millisecond does not become a poll of 0 that spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->signalGroup(SIGKILL);
      child->waitForExit();
      return companionAppState::unknown;
    }
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, static_cast<int>(left.count()));
  }
  const int status = child->waitForExit();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return companionAppState::unknown;
  return companionAppStateFrom(output);
}

std::string_view describeCompanionAppState(companionAppState state) {
  switch (state) {
    case companionAppState::enabled:
      return "enabled";
    case companionAppState::disabled:
      return "disabled";
    case companionAppState::notInstalled:
      return "not installed";
    case companionAppState::unknown:
      break;
  }
  return "not installed or not enabled";
}
