#include "containersignal.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "childprocess.h"
#include "occcommand.h"
#include "shellword.h"

namespace {

// Runs in the container, with the signal's name and the in-container words
// of the scan as its arguments. /proc's command lines are NUL-separated;
// each becomes one line to compare. The shell itself, whose arguments end
// with the same words, is left out by its pid; the glob is expanded before
// any of its subshells exist. Written without single quotes: it travels as
// one single-quoted word.
constexpr std::string_view SIGNAL_SCRIPT =
    "sig=$1; shift; want=$(printf \"%s\\n\" \"$@\"); found=1\n"
    "for d in /proc/[0-9]*; do\n"
    "  pid=${d#/proc/}; [ \"$pid\" = \"$$\" ] && continue\n"
    "  got=$( { tr \"\\000\" \"\\n\" < \"$d/cmdline\"; } 2>/dev/null) || continue\n"
    "  case $got in \"$want\"|*\"\n$want\") kill -s \"$sig\" \"$pid\" 2>/dev/null && found=0 ;; esac\n"
    "done\n"
    "exit $found";

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

// The first word of `text`, and what follows it.
std::string_view firstWord(std::string_view& text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !isWhitespace(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "TERM";
    case SIGKILL:
      return "KILL";
    case SIGINT:
      return "INT";
    default:
      return nullptr;
  }
}

// The commands of a scan's command line that runs several scans one after
// the other, joined by " && " outside any quotes (scanCommand): each is one
// occ run.
std::vector<std::string_view> chainedCommands(std::string_view command) {
  constexpr std::string_view AND = " && ";
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && command[i] == '\\') {
      ++i;  // an escaped character, such as the quote in '\''
    } else if (!quoted && command.compare(i, AND.size(), AND) == 0) {
      parts.push_back(command.substr(start, i - start));
      start = i + AND.size();
      i = start - 1;
    }
  }
  parts.push_back(command.substr(start));
  return parts;
}

std::optional<std::string> oneSignalCommand(const configfilemanager& config, std::string_view scanCommand,
                                            const char* name) {
  const std::string configured = std::string(config.find(OCC_COMMAND_KEY).value_or(DEFAULT_OCC_COMMAND));
  std::string_view words = configured;
  std::string_view program = firstWord(words);
  program.remove_prefix(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  if (name == nullptr || (program != "docker" && program != "podman") || firstWord(words) != "exec") return std::nullopt;
  // The container must be a word of its own, so that what precedes it is
  // the exec's options and what follows it the command run inside.
  const std::size_t at = configured.find(CONTAINER_PLACEHOLDER);
  const std::size_t after = at + CONTAINER_PLACEHOLDER.size();
  if (at == std::string::npos || at == 0 || !isWhitespace(configured[at - 1]) ||
      (after < configured.size() && !isWhitespace(configured[after])))
    return std::nullopt;
  // Up to the container, the scan's command line is the configured text.
  const std::string container = std::string(config.find(CONTAINER_NAME_KEY).value_or(""));
  if (container.empty() || scanCommand.substr(0, at) != std::string_view(configured).substr(0, at) ||
      scanCommand.substr(at, container.size()) != container)
    return std::nullopt;
  return std::string(scanCommand.substr(0, at + container.size())) + " sh -c " + quoteShellWord(SIGNAL_SCRIPT) +
         " quillmere-signal " + name + std::string(scanCommand.substr(at + container.size()));
}

}  // namespace

std::optional<std::string> containerSignalCommand(const configfilemanager& config, std::string_view scanCommand,
                                                  int signal) {
  const char* name = signalName(signal);
  if (name == nullptr) return std::nullopt;
  // A scan of several parts runs one occ at a time: the one running is
  // signalled, whichever it is.
  std::string command;
  for (std::string_view part : chainedCommands(scanCommand)) {
    auto one = oneSignalCommand(config, part, name);
    if (!one) return std::nullopt;
    command += (command.empty() ? "" : " || ") + *one;
  }
  return command;
}

bool signalInContainer(const std::string& command, std::chrono::milliseconds bound) {
  auto child = childProcess::start(command);
  if (!child) return false;
  int status = childProcess::UNKNOWN_STATUS;
  pollfd ended{child->pidfd(), POLLIN, 0};
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto done = child->reap()) {
      status = *done;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A Docker that does not answer: the caller signals the client.
      child->signalGroup(SIGKILL);
      child->waitForExit();
      return false;
    }
    // Without a pidfd, look again every 50 ms.
    const int wait = child->pidfd() < 0 ? 50 : static_cast<int>(std::min<long long>(left.count(), 1000));
    if (poll(child->pidfd() < 0 ? nullptr : &ended, child->pidfd() < 0 ? 0 : 1, wait) < 0 && errno != EINTR)
      poll(nullptr, 0, 50);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
