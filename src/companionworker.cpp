#include "companionworker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <utility>

#include "output.h"

namespace {

// A line longer than this is no answer (answers carry at most a few dozen
// short messages); its bytes are dropped rather than kept without bound.
constexpr std::size_t MAX_LINE = 1 << 20;
// How often retired processes and a stop's wait look again without pidfds.
constexpr int REAP_INTERVAL_MS = 50;

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::string companionCommand(std::string_view prefix) {
  std::string command(prefix);
  // The words as blanks separate them: the engines' names and options never
  // need quotes, and a quoted word only ever follows them.
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < prefix.size();) {
    const auto begin = prefix.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(prefix.find_first_of(" \t", begin), prefix.size());
    words.push_back(prefix.substr(begin, end - begin));
    at = end;
  }
  if (words.size() >= 2 && words[1] == "exec" &&
      (words[0] == "docker" || words[0] == "podman" || words[0] == "kubectl")) {
    bool interactive = false;
    for (const auto word : words)
      interactive |= word == "-i" || word == "--interactive" || word == "-it" || word == "-ti";
    if (!interactive) command.insert(static_cast<std::size_t>(words[1].data() - prefix.data()) + 4, " -i");
  }
  return command + " quillmere:apply 2>&1";
}

companionWorker::companionWorker(std::string command, limits limits)
    : command_(std::move(command)), limits_(limits) {}

companionWorker::~companionWorker() { stop(0); }

bool companionWorker::send(std::uint64_t id, std::string line) {
  if (process_ && limits_.maxAge.count() > 0 && clock::now() - startedAt_ >= limits_.maxAge) retire();
  if (!process_) {
    auto child = childProcess::start(command_, true, true);
    if (!child) return false;
    // Neither end may block the dispatcher: a worker that reads or writes
    // nothing is caught by the timeout, never waited for here.
    setNonBlocking(child->outputFd());
    setNonBlocking(child->inputFd());
    process_ = std::move(child);
    readBuffer_.clear();
    outputEnded_ = false;
    notInstalled_ = false;
    answered_ = 0;
    startedAt_ = clock::now();
  }
  inFlight_ = id;
  sentAt_ = clock::now();
  toWrite_ = std::move(line);
  return true;
}

std::optional<companionWorker::clock::time_point> companionWorker::nextDeadline() const {
  std::optional<clock::time_point> next;
  const auto consider = [&next](clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (inFlight_) {
    if (!busy()) consider(sentAt_ + limits_.busyBound);
    consider(sentAt_ + limits_.requestDeadline);
  }
  for (const auto& child : retired_) {
    if (child.killAt) consider(*child.killAt);
    // Without a pidfd nothing tells when it has ended.
    if (child.process.pidfd() < 0) consider(clock::now() + std::chrono::milliseconds(REAP_INTERVAL_MS));
  }
  return next;
}

void companionWorker::handleLine(std::string_view line, progress& result) {
  auto found = findCompanionAnswer(line);
  if (found && found->at > 0) printOut("quillmere:apply: ", line.substr(0, found->at));
  if (found && inFlight_ && !result.answer && !result.unanswered) {
    auto& answer = found->answer;
    const bool unread = answer.requestUnread || (answer.id == *inFlight_ && answer.outcome != "succeeded" &&
                                                 answer.reason.starts_with(COMPANION_INVALID_REQUEST));
    if (unread) {
      result.unanswered = std::exchange(inFlight_, std::nullopt);
      result.unansweredWhy = "could not read the request (" + (answer.reason.empty() ? answer.outcome : answer.reason) + ")";
      ++answered_;
      return;
    }
    if (answer.id == *inFlight_) {
      inFlight_.reset();
      ++answered_;
      result.answer = std::move(answer);
      return;
    }
  }
  if (found && found->at == 0) {
    printOut("quillmere:apply: answer to no request in flight: ", line);
  } else if (!found && !line.empty()) {
    if (line.find(COMPANION_NOT_INSTALLED) != std::string_view::npos) notInstalled_ = true;
    printOut("quillmere:apply: ", line);
  }
}

companionWorker::progress companionWorker::pump() {
  progress result;
  reapRetired();
  if (!process_) return result;

  while (!toWrite_.empty() && process_->inputFd() >= 0) {
    const ssize_t wrote = write(process_->inputFd(), toWrite_.data(), toWrite_.size());
    if (wrote > 0) {
      toWrite_.erase(0, static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN: later, at POLLOUT. EPIPE (SIGPIPE is blocked or ignored
      // in the service): the process is ending; its end reports the loss.
      if (errno != EAGAIN) toWrite_.clear();
      break;
    }
  }

  char chunk[65536];
  while (!outputEnded_) {
    const ssize_t got = read(process_->outputFd(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (errno != EAGAIN) outputEnded_ = true;
      break;
    }
    if (got == 0) {
      outputEnded_ = true;
      break;
    }
    readBuffer_.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t newline; (newline = readBuffer_.find('\n', start)) != std::string::npos; start = newline + 1) {
      handleLine(std::string_view(readBuffer_.data() + start, newline - start), result);
      if (result.answer || result.unanswered) {
        const bool retireNow = answered_ >= limits_.maxRequests ||
                               (result.answer && result.answer->memoryBytes >= limits_.memoryMark);
        readBuffer_.erase(0, newline + 1);
        if (retireNow) retire();
        return result;
      }
    }
    readBuffer_.erase(0, start);
    if (readBuffer_.size() > MAX_LINE) readBuffer_.clear();
  }

  if (inFlight_ && clock::now() >= sentAt_ + limits_.requestDeadline) {
    result.unanswered = std::exchange(inFlight_, std::nullopt);
    result.unansweredWhy = "gave no answer within " +
                           std::to_string(std::chrono::ceil<std::chrono::seconds>(limits_.requestDeadline).count()) +
                           " s, replaced";
    replace();
    return result;
  }

  // The end of its output is the end of the process (or near it): reap it,
  // or wait for its pidfd.
  if (outputEnded_ || process_->hasEnded()) {
    if (auto status = process_->reap()) {
      result.ended = true;
      inFlight_.reset();
      result.endedHow = describeWaitStatus(*status);
      result.notInstalled = notInstalled_;
      toWrite_.clear();
      process_.reset();
    }
  }
  return result;
}

void companionWorker::signal(int signal) {
  if (process_) process_->signalGroup(signal);
}

void companionWorker::retire() {
  // Its stdin's end tells it to finish; it is reaped whenever it is gone.
  process_->closeInput();
  retired_.push_back({std::move(*process_), std::nullopt});
  process_.reset();
  toWrite_.clear();
  reapRetired();
}

void companionWorker::replace() {
  // Stopped as scans are: SIGTERM first, so that occ releases its scanner
  // lock (a SIGKILLed scan leaves it behind), SIGCONT so that a stopped
  // process gets it, SIGKILL only after the grace.
  process_->closeInput();
  process_->signalGroup(SIGTERM);
  process_->signalGroup(SIGCONT);
  retired_.push_back({std::move(*process_), clock::now() + limits_.stopGrace});
  process_.reset();
  toWrite_.clear();
  reapRetired();
}

void companionWorker::reapRetired() {
  const auto now = clock::now();
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->killAt && now >= *it->killAt) {
      it->process.signalGroup(SIGKILL);
      it->killAt.reset();
    }
    if (it->process.reap()) {
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::uint64_t> companionWorker::beginStop() {
  auto lost = std::exchange(inFlight_, std::nullopt);
  if (process_) {
    process_->closeInput();
    retired_.push_back({std::move(*process_), std::nullopt});
    process_.reset();
  }
  toWrite_.clear();
  const auto killAt = clock::now() + limits_.stopGrace;
  for (auto& child : retired_) {
    child.process.signalGroup(SIGTERM);
    child.process.signalGroup(SIGCONT);
    if (!child.killAt || *child.killAt > killAt) child.killAt = killAt;
  }
  return lost;
}

std::optional<std::uint64_t> companionWorker::stop(int graceMilliseconds) {
  auto lost = std::exchange(inFlight_, std::nullopt);
  if (process_) {
    process_->closeInput();
    retired_.push_back({std::move(*process_), std::nullopt});
    process_.reset();
  }
  for (auto& child : retired_) {
    child.process.signalGroup(SIGTERM);
    child.process.signalGroup(SIGCONT);
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMilliseconds);
  for (;;) {
    reapRetired();
    if (retired_.empty() || std::chrono::steady_clock::now() >= giveUp) break;
    std::vector<pollfd> fds;
    for (const auto& child : retired_)
      if (child.process.pidfd() >= 0) fds.push_back({child.process.pidfd(), POLLIN, 0});
    poll(fds.data(), fds.size(), REAP_INTERVAL_MS);
  }
  for (auto& child : retired_) {
    child.process.signalGroup(SIGKILL);
    child.process.waitForExit();
  }
  retired_.clear();
  toWrite_.clear();
  return lost;
}
