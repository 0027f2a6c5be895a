#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Enough for a few seconds of a busy service's lines; a stall longer than
// that loses lines rather than the service's progress.
constexpr std::size_t QUEUE_LIMIT = 256 * 1024;

// How a descriptor is written without waiting, learned at its first line.
enum class outputKind {
  unknown,
  // send(MSG_DONTWAIT): journald's stream.
  socket,
  // A pipe through its non-blocking twin.
  pipeTwin,
  // A pipe without a twin: at most PIPE_BUF bytes once it polls writable.
  pipe,
  // Files, terminals and devices: the kernel does not hold a writer back
  // for a reader.
  other,
  // fstat failed: every line is dropped.
  unusable,
};

// One descriptor's kind and the lines that could not go out at once.
struct outputQueue {
  int fd = -1;
  outputKind kind = outputKind::unknown;
  // A pipe's own descriptor blocks; a second open file description of the
  // same pipe, opened through /proc with O_NONBLOCK, lets a write fail with
  // EAGAIN instead.
  int twin = -1;
  std::deque<std::string> lines;
  // How much of lines.front() is out already: a line started is finished.
  std::size_t frontWritten = 0;
  std::size_t bytes = 0;
  unsigned long long dropped = 0;
};

// The service writes from its one thread, so nothing here locks. A handful
// of descriptors at most: a vector beats a map.
std::vector<outputQueue>& queues() {
  // Never destroyed: lines may be written while the process exits.
  static auto* const instance = new std::vector<outputQueue>;
  return *instance;
}

outputQueue& queueOf(int fd) {
  auto& all = queues();
  for (auto& queue : all)
    if (queue.fd == fd) return queue;
  outputQueue& queue = all.emplace_back();
  queue.fd = fd;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    queue.kind = outputKind::unusable;
  } else if (S_ISSOCK(status.st_mode)) {
    queue.kind = outputKind::socket;
  } else if (S_ISFIFO(status.st_mode)) {
    queue.twin = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    queue.kind = queue.twin >= 0 ? outputKind::pipeTwin : outputKind::pipe;
  } else {
    queue.kind = outputKind::other;
  }
  return queue;
}

// Writes at most what the descriptor takes without waiting: the byte count,
// 0 when it takes nothing now, -1 with errno on an error.
ssize_t writeWithoutWaiting(outputQueue& queue, const char* data, std::size_t size) {
  ssize_t written;
  switch (queue.kind) {
    case outputKind::socket:
      do written = send(queue.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (written < 0 && errno == EINTR);
      break;
    case outputKind::pipeTwin:
      do written = ::write(queue.twin, data, size);
      while (written < 0 && errno == EINTR);
      break;
    case outputKind::pipe: {
      // A pipe that polls writable has a free page, and a write of at most
      // PIPE_BUF bytes fits it whole.
      pollfd room{queue.fd, POLLOUT, 0};
      if (poll(&room, 1, 0) <= 0 || !(room.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
      do written = ::write(queue.fd, data, size < PIPE_BUF ? size : PIPE_BUF);
      while (written < 0 && errno == EINTR);
      break;
    }
    case outputKind::other:
      do written = ::write(queue.fd, data, size);
      while (written < 0 && errno == EINTR);
      break;
    default:
      errno = EBADF;
      return -1;
  }
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return written;
}

// Writes queued lines while the descriptor takes them. A line the
// descriptor refuses with an error is dropped: there is nowhere to report
// it. Once the queue has drained, the count of lines dropped goes out.
void drain(outputQueue& queue) {
  while (!queue.lines.empty()) {
    const std::string& front = queue.lines.front();
    ssize_t written = writeWithoutWaiting(queue, front.data() + queue.frontWritten, front.size() - queue.frontWritten);
    if (written == 0) return;
    const std::size_t done = written < 0 ? front.size() - queue.frontWritten : static_cast<std::size_t>(written);
    queue.frontWritten += done;
    queue.bytes -= done;
    if (queue.frontWritten == front.size()) {
      queue.lines.pop_front();
      queue.frontWritten = 0;
    }
    if (queue.lines.empty() && queue.dropped > 0) {
      std::string report = std::to_string(queue.dropped) + " output lines dropped\n";
      queue.dropped = 0;
      queue.bytes += report.size();
      queue.lines.push_back(std::move(report));
    }
  }
}

void writeOut(int fd, std::string_view line) {
  outputQueue& queue = queueOf(fd);
  if (!queue.lines.empty()) {
    // Behind lines that wait for the reader: in order, or dropped whole.
    if (queue.bytes + line.size() > QUEUE_LIMIT) {
      ++queue.dropped;
      return;
    }
    queue.lines.emplace_back(line);
    queue.bytes += line.size();
    return;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t written = writeWithoutWaiting(queue, line.data() + done, line.size() - done);
    if (written < 0) return;
    if (written == 0) break;
    done += static_cast<std::size_t>(written);
  }
  if (done == line.size()) return;
  // The rest of a line begun goes out before anything else, however long.
  queue.lines.emplace_back(line);
  queue.frontWritten = done;
  queue.bytes = line.size() - done;
}

}  // namespace

void writeLine(int fd, std::string_view prefix, std::string_view text) { writeLine(fd, {}, prefix, text); }

void writeLine(int fd, std::string_view level, std::string_view prefix, std::string_view text) {
  // A short line is put together on the stack: one is written per audit
  // line.
  char buffer[512];
  const std::size_t size = level.size() + prefix.size() + text.size() + 1;
  std::string heap;
  char* line = buffer;
  if (size > sizeof buffer) {
    heap.resize(size);
    line = heap.data();
  }
  char* end = line;
  for (std::string_view part : {level, prefix, text}) {
    // An empty view may have a null data(), which memcpy must not be given.
    if (!part.empty()) std::memcpy(end, part.data(), part.size());
    end += part.size();
  }
  *end = '\n';
  writeOut(fd, std::string_view(line, size));
}

bool outputWaiting() {
  for (const auto& queue : queues())
    if (!queue.lines.empty()) return true;
  return false;
}

void addWaitingOutput(std::vector<pollfd>& fds) {
  for (const auto& queue : queues())
    if (!queue.lines.empty()) fds.push_back({queue.fd, POLLOUT, 0});
}

void writeWaitingOutput() {
  for (auto& queue : queues())
    if (!queue.lines.empty()) drain(queue);
}

bool flushOutput(std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    writeWaitingOutput();
    std::vector<pollfd> fds;
    addWaitingOutput(fds);
    if (fds.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) return false;
    // A pipe without a twin polls writable before a whole page is free: a
    // short pause instead of a spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(giveUp - now).count();
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait, 10))) < 0 && errno != EINTR)
      return false;
  }
}

void forgetOutputDescriptor(int fd) {
  auto& all = queues();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->fd != fd) continue;
    if (it->twin >= 0) close(it->twin);
    all.erase(it);
    return;
  }
}

namespace {

// Parses one unsigned decimal number that spans all of `text`.
template <typename Number>
bool parseDecimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace
std::string_view errorLevelFor(const char* journalStream, int fd) {
  // systemd sets JOURNAL_STREAM for a unit whose output goes to journald, and
  // the variable is inherited: it only counts while fd is that very stream,
  // not after a shell redirected it elsewhere.
  if (journalStream == nullptr) return {};
  const std::string_view value = journalStream;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {};
  dev_t device = 0;
  ino_t inode = 0;
  if (!parseDecimal(value.substr(0, colon), device) || !parseDecimal(value.substr(colon + 1), inode))
    return {};
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  if (status.st_dev != device || status.st_ino != inode) return {};
  return "<3>";
}

std::string_view stderrErrorLevel() {
  static const std::string_view level = errorLevelFor(std::getenv("JOURNAL_STREAM"), 2);
  return level;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}
