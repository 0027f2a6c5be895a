#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Enough for a few seconds of a busy service's lines; a stall longer than
// that loses lines rather than the service's progress.
constexpr std::size_t QUEUE_LIMIT = 256 * 1024;

// One descriptor's lines that could not go out at once.
struct outputQueue {
  std::deque<std::string> lines;
  // How much of lines.front() is out already: a line started is finished.
  std::size_t frontWritten = 0;
  std::size_t bytes = 0;
  unsigned long long dropped = 0;
  bool flusherRunning = false;
  // A pipe's own descriptor blocks; a second open file description of the
  // same pipe, opened through /proc with O_NONBLOCK, lets a write fail with
  // EAGAIN instead. Kept for the pipe it was opened for.
  dev_t twinDevice = 0;
  ino_t twinInode = 0;
  int twin = -1;
  bool twinTried = false;
};

class outputWriter {
 public:
  void write(int fd, std::string_view line);
  bool flush(std::chrono::milliseconds patience);

 private:
  void write(int fd, std::string_view line, std::unique_lock<std::mutex>& lock);
  ssize_t writeWithoutWaiting(int fd, outputQueue& queue, const char* data, std::size_t size);
  bool drainWithoutWaiting(int fd, outputQueue& queue);
  void flushLoop(int fd);

  std::mutex mtx;
  std::condition_variable changed;
  std::map<int, outputQueue> queues;
};

// Never destroyed: a flusher thread may still wait on it while the process
// exits.
outputWriter& writer() {
  static outputWriter* const instance = new outputWriter;
  return *instance;
}

// Writes at most what `fd` takes without waiting: the byte count, 0 when it
// takes nothing now, -1 with errno on an error.
ssize_t outputWriter::writeWithoutWaiting(int fd, outputQueue& queue, const char* data, std::size_t size) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return -1;
  ssize_t written;
  if (S_ISSOCK(status.st_mode)) {
    do written = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
  } else if (S_ISFIFO(status.st_mode)) {
    if (queue.twin >= 0 && (queue.twinDevice != status.st_dev || queue.twinInode != status.st_ino)) {
      close(queue.twin);
      queue.twin = -1;
      queue.twinTried = false;
    }
    if (!queue.twinTried) {
      queue.twinTried = true;
      queue.twin = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      queue.twinDevice = status.st_dev;
      queue.twinInode = status.st_ino;
    }
    if (queue.twin >= 0) {
      do written = ::write(queue.twin, data, size);
      while (written < 0 && errno == EINTR);
    } else {
      // Without a twin: a pipe that polls writable has a free page, and a
      // write of at most PIPE_BUF bytes fits it whole.
      pollfd room{fd, POLLOUT, 0};
      if (poll(&room, 1, 0) <= 0 || !(room.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
      do written = ::write(fd, data, size < PIPE_BUF ? size : PIPE_BUF);
      while (written < 0 && errno == EINTR);
    }
  } else {
    // Files, terminals and devices: the kernel does not hold a writer back
    // for a reader.
    do written = ::write(fd, data, size);
    while (written < 0 && errno == EINTR);
  }
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return written;
}

// Writes queued lines while `fd` takes them; false when it failed or took
// nothing at all.
bool outputWriter::drainWithoutWaiting(int fd, outputQueue& queue) {
  bool any = false;
  while (!queue.lines.empty()) {
    const std::string& front = queue.lines.front();
    ssize_t written =
        writeWithoutWaiting(fd, queue, front.data() + queue.frontWritten, front.size() - queue.frontWritten);
    if (written <= 0) return any;
    any = true;
    queue.frontWritten += static_cast<std::size_t>(written);
    queue.bytes -= static_cast<std::size_t>(written);
    if (queue.frontWritten == front.size()) {
      queue.lines.pop_front();
      queue.frontWritten = 0;
    }
  }
  return any;
}

void outputWriter::write(int fd, std::string_view line) {
  std::unique_lock lock(mtx);
  write(fd, line, lock);
}

void outputWriter::write(int fd, std::string_view line, std::unique_lock<std::mutex>& lock) {
  outputQueue& queue = queues[fd];
  if (queue.lines.empty()) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t written = writeWithoutWaiting(fd, queue, line.data() + done, line.size() - done);
      if (written < 0) return;
      if (written == 0) break;
      done += static_cast<std::size_t>(written);
    }
    if (done == line.size()) return;
    // The rest of a line begun goes out before anything else, however long.
    queue.lines.emplace_back(line);
    queue.frontWritten = done;
    queue.bytes = line.size() - done;
  } else if (!queue.flusherRunning && drainWithoutWaiting(fd, queue) && queue.lines.empty()) {
    // No thread could be started: this call has written the queue out.
    write(fd, line, lock);
    return;
  } else if (queue.bytes + line.size() > QUEUE_LIMIT) {
    ++queue.dropped;
    return;
  } else {
    queue.lines.emplace_back(line);
    queue.bytes += line.size();
  }
  changed.notify_all();
  if (!queue.flusherRunning) {
    try {
      std::thread(&outputWriter::flushLoop, this, fd).detach();
      queue.flusherRunning = true;
    } catch (const std::system_error&) {
      // Without a thread the queue is written out by the next line's call.
    }
  }
}

void outputWriter::flushLoop(int fd) {
  std::unique_lock lock(mtx);
  outputQueue& queue = queues[fd];
  for (;;) {
    changed.wait(lock, [&] { return !queue.lines.empty(); });
    lock.unlock();
    // Waits for room without the lock, so that other lines queue meanwhile.
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, 1000) == 0) {
      lock.lock();
      continue;
    }
    lock.lock();
    const std::string& front = queue.lines.front();
    ssize_t written = writeWithoutWaiting(fd, queue, front.data() + queue.frontWritten,
                                          front.size() - queue.frontWritten);
    if (written == 0) {
      // Room that was not there after all: wait a little before asking again.
      lock.unlock();
      poll(nullptr, 0, 10);
      lock.lock();
      continue;
    }
    std::size_t done = written < 0 ? front.size() - queue.frontWritten : static_cast<std::size_t>(written);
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
    changed.notify_all();
  }
}

bool outputWriter::flush(std::chrono::milliseconds patience) {
  std::unique_lock lock(mtx);
  return changed.wait_for(lock, patience, [&] {
    for (const auto& [fd, queue] : queues)
      if (!queue.lines.empty()) return false;
    return true;
  });
}

}  // namespace

void writeLine(int fd, std::string_view prefix, std::string_view text) { writeLine(fd, {}, prefix, text); }

void writeLine(int fd, std::string_view level, std::string_view prefix, std::string_view text) {
  // A short line is put together on the stack: the watcher writes one per
  // audit line.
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
  writer().write(fd, std::string_view(line, size));
}

bool flushOutput(std::chrono::milliseconds patience) { return writer().flush(patience); }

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
