/*
 * Looks a missing program up in a small table of moved commands and gives install advice only once
 * apt-cache confirms the package.
 */
#include "hostpackages.h"

#include <unistd.h>

#include <cerrno>

#include "childprocess.h"
#include "shellword.h"

namespace {

struct movedProgram {
  const char* program;
  const char* package;
};

// Debian 13's docker.io holds only dockerd; Debian 12 has no docker-cli,
// and there docker.io brings the command too.
constexpr movedProgram MOVED[] = {{"docker", "docker-cli"}};

}  // namespace

bool aptOffers(const std::string& package) {
  // Stderr is dropped before apt-cache starts, so the shell's own "not found" message is silenced
  // too.
  auto child = childProcess::start("exec 2>/dev/null; apt-cache show --no-all-versions " + quoteShellWord(package), true);
  if (!child) return false;
  bool printed = false;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(child->outputFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading goes on to the end: a child blocked on a full pipe would never exit for
    // waitForExit().
    printed = true;
  }
  return child->waitForExit() == 0 && printed;
}

std::optional<std::string> packageForMissingProgram(const std::string& program) {
  for (const auto& moved : MOVED) {
    // The name is compared first, so unlisted programs start no process.
    if (program != moved.program || !aptOffers(moved.package)) continue;
    return std::string("install the package ") + moved.package + ", which holds the " + program +
           " command: apt-get install " + moved.package;
  }
  return std::nullopt;
}
