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
#include <string>
#include <vector>

#include "wholenumber.h"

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
  // Whole lines, one after another, from `sent` on still to go out: a line
  // started is finished, and a line is only ever added whole or dropped.
  std::string waiting;
  std::size_t sent = 0;
  unsigned long long dropped = 0;

  std::size_t bytes() const { return waiting.size() - sent; }
};

// Lines of one turn of the loop are held and go out together once the turn
// is over (writeWaitingOutput), unless this much is held already.
constexpr std::size_t BATCH_LIMIT = 32 * 1024;
bool batched = false;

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

// Writes queued lines while the descriptor takes them, as many as it takes
// in each call. A line the descriptor refuses with an error is dropped:
// there is nowhere to report it. Once the queue has drained, the count of
// lines dropped goes out.
void drain(outputQueue& queue) {
  while (queue.bytes() > 0) {
    std::size_t size = queue.bytes();
    if ((queue.kind == outputKind::pipeTwin || queue.kind == outputKind::pipe) && size > PIPE_BUF) {
      // A pipe takes PIPE_BUF bytes whole or not at all, more only in part:
      // whole lines up to PIPE_BUF at a time, so that a reader that stops
      // reading never gets half a line (a longer line goes as it is).
      const std::size_t end = queue.waiting.rfind('\n', queue.sent + PIPE_BUF - 1);
      if (end != std::string::npos && end >= queue.sent) size = end + 1 - queue.sent;
    }
    ssize_t written = writeWithoutWaiting(queue, queue.waiting.data() + queue.sent, size);
    if (written == 0) break;
    if (written < 0) {
      // The rest of the line at the front is given up.
      const std::size_t end = queue.waiting.find('\n', queue.sent);
      queue.sent = end == std::string::npos ? queue.waiting.size() : end + 1;
    } else {
      queue.sent += static_cast<std::size_t>(written);
    }
    if (queue.bytes() == 0) {
      queue.waiting.clear();
      queue.sent = 0;
      if (queue.dropped > 0) {
        queue.waiting = std::to_string(queue.dropped) + " output lines dropped\n";
        queue.dropped = 0;
      }
    }
  }
  // What went out is let go of once it is most of the buffer.
  if (queue.sent > 0 && queue.sent >= queue.waiting.size() / 2) {
    queue.waiting.erase(0, queue.sent);
    queue.sent = 0;
  }
}

void writeOut(int fd, std::string_view line) {
  outputQueue& queue = queueOf(fd);
  // A long line is not held: what is held goes out first, then the line as
  // without batching.
  const bool held = batched && line.size() < BATCH_LIMIT;
  if (batched && !held) drain(queue);
  if (queue.bytes() > 0 || held) {
    // Behind lines that wait: in order, or dropped whole.
    if (queue.bytes() + line.size() > QUEUE_LIMIT) {
      ++queue.dropped;
      return;
    }
    queue.waiting.append(line);
    if (held && queue.bytes() >= BATCH_LIMIT) drain(queue);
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
  queue.waiting.assign(line.substr(done));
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

void batchOutputLines(bool on) {
  batched = on;
  if (!on) writeWaitingOutput();
}

bool outputWaiting() {
  for (const auto& queue : queues())
    if (queue.bytes() > 0) return true;
  return false;
}

void addWaitingOutput(std::vector<pollfd>& fds) {
  for (const auto& queue : queues())
    if (queue.bytes() > 0) fds.push_back({queue.fd, POLLOUT, 0});
}

void writeWaitingOutput() {
  for (auto& queue : queues())
    if (queue.bytes() > 0) drain(queue);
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

std::string_view errorLevelFor(const char* journalStream, int fd) {
  // systemd sets JOURNAL_STREAM for a unit whose output goes to journald, and
  // the variable is inherited: it only counts while fd is that very stream,
  // not after a shell redirected it elsewhere.
  if (journalStream == nullptr) return {};
  const std::string_view value = journalStream;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {};
  const auto device = parseWholeNumber<dev_t>(value.substr(0, colon));
  const auto inode = parseWholeNumber<ino_t>(value.substr(colon + 1));
  if (!device || !inode) return {};
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  if (status.st_dev != *device || status.st_ino != *inode) return {};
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
