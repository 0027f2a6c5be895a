#include "journalpositionfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "journalposition.h"
#include "output.h"

namespace {

constexpr std::size_t MAX_FILE_SIZE = 4096;

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int fsyncRetrying(int fd) {
  int result;
  do result = fsync(fd);
  while (result < 0 && errno == EINTR);
  return result;
}

std::string directoryOf(const std::string& path) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "." : directory;
}

}  // namespace

journalPositionRead readJournalPosition(const std::string& path) {
  journalPositionRead read;
  // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.result = journalPositionRead::outcome::unusable;
    read.problem = std::strerror(errno);
    return read;
  }
  read.result = journalPositionRead::outcome::unusable;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    read.problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    read.problem = "not a regular file";
  } else {
    std::string content;
    char buffer[MAX_FILE_SIZE + 1];
    while (content.size() <= MAX_FILE_SIZE) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        read.problem = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    if (read.problem.empty()) {
      std::string_view cursor = content;
      if (!cursor.empty() && cursor.back() == '\n') cursor.remove_suffix(1);
      if (content.size() <= MAX_FILE_SIZE && isJournalCursor(cursor)) {
        read.result = journalPositionRead::outcome::found;
        read.cursor = cursor;
      }
    }
  }
  close(fd);
  return read;
}

std::optional<std::string> loadJournalPosition(const std::string& path) {
  journalPositionRead read = readJournalPosition(path);
  switch (read.result) {
    case journalPositionRead::outcome::found:
      return read.cursor;
    case journalPositionRead::outcome::absent:
      return std::nullopt;
    case journalPositionRead::outcome::unusable:
      break;
  }
  if (read.problem.empty())
    printErr(
        "State file holds no journal position, starting from now; changes made before this start may "
        "be missed: ",
        path);
  else
    printErr(
        "State file could not be read, starting from now; changes made before this start may be missed: ",
        path + ": " + read.problem);
  return std::nullopt;
}

bool writeJournalPosition(const std::string& path, std::string_view cursor, std::string& error) {
  // One fixed temp name: a file that a crash left there is overwritten, never
  // read, and does not pile up.
  const std::string temp = path + ".tmp";
  int fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::string content(cursor);
  content += '\n';
  bool ok = writeAll(fd, content.data(), content.size()) && fsyncRetrying(fd) == 0;
  if (!ok) error = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename is durable only once the directory is synced.
  int directory = openRetrying(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsyncRetrying(directory) != 0) {
    error = "syncing its directory: " + std::string(std::strerror(errno));
    ok = false;
  }
  if (directory >= 0) close(directory);
  return ok;
}

journalPositionWriter::journalPositionWriter(std::string path, std::string onFile,
                                             std::function<std::string()> currentPosition,
                                             std::function<clock::time_point()> now)
    : path_(std::move(path)),
      onFile_(std::move(onFile)),
      currentPosition_(std::move(currentPosition)),
      now_(std::move(now)) {}

std::optional<journalPositionWriter::clock::time_point> journalPositionWriter::nextWriteDue() const {
  if (!moved_) return std::nullopt;
  if (!lastAttempt_) return clock::time_point::min();
  return *lastAttempt_ + WRITE_INTERVAL;
}

void journalPositionWriter::writeIfDue() {
  auto due = nextWriteDue();
  if (!due || now_() < *due) return;
  moved_ = false;
  std::string position = currentPosition_();
  if (position.empty() || position == onFile_) return;
  write(position);
}

void journalPositionWriter::flush() {
  moved_ = false;
  std::string position = currentPosition_();
  if (position.empty() || position == onFile_) return;
  write(position);
}

void journalPositionWriter::write(const std::string& position) {
  const auto now = now_();
  lastAttempt_ = now;
  std::string error;
  if (writeJournalPosition(path_, position, error)) {
    onFile_ = position;
    return;
  }
  // Try again later, even if nothing else moves.
  moved_ = true;
  if (lastReport_ && now - *lastReport_ < FAILURE_REPORT_INTERVAL) return;
  lastReport_ = now;
  printErr("State file could not be written: ", path_ + ": " + error);
}
