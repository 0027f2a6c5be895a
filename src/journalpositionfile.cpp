#include "journalpositionfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "journalposition.h"
#include "output.h"
#include "wholenumber.h"

namespace {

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

constexpr unsigned MAX_RETRIES_ON_FILE = 999'999'999;

// "%XX" for every byte that would end a field or a line, or be hard to read.
void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || byte == '%') {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    } else {
      out += c;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The space-separated fields of one line, each at least one byte long.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = line.find(' ', start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::optional<pendingScan> parsePendingLine(std::string_view line) {
  auto fields = fieldsOf(line);
  if (fields.size() < 4 || fields[0] != "pending") return std::nullopt;
  for (auto field : fields)
    if (field.empty()) return std::nullopt;
  // At most 9 digits: any count of failures in a row fits.
  const auto retries = fields[1].size() > 9 ? std::nullopt : parseWholeNumber<unsigned>(fields[1]);
  if (!retries) return std::nullopt;
  pendingScan scan;
  scan.retries = *retries;
  auto target = decoded(fields[2]);
  if (!target || target->empty()) return std::nullopt;
  scan.target = std::move(*target);
  if (fields.size() == 4 && fields[3] == "whole") {
    scan.scope = scanScope::wholeTarget();
  } else if (fields.size() == 6 && fields[3] == "folder" && (fields[4] == "shallow" || fields[4] == "deep")) {
    auto folder = fields[5] == "-" ? std::optional<std::string>("") : decoded(fields[5]);
    if (!folder) return std::nullopt;
    scan.scope = scanScope::folderOf(scan.target, *folder, fields[4] == "shallow");
  } else if (fields.size() == 5 && fields[3] == "entry") {
    auto entry = fields[4] == "-" ? std::optional<std::string>("") : decoded(fields[4]);
    if (!entry) return std::nullopt;
    scan.scope = scanScope::entryOf(scan.target, *entry);
  } else {
    return std::nullopt;
  }
  return scan;
}

}  // namespace

std::string formatJournalState(const journalState& state) {
  std::string content = state.position + "\n";
  for (const pendingScan& scan : state.pending) {
    // Capped where the reader's nine digits end: the count only orders
    // retries behind first attempts.
    content += "pending " + std::to_string(std::min(scan.retries, MAX_RETRIES_ON_FILE)) + " ";
    appendEncoded(content, scan.target);
    if (scan.scope.isPathOf(scan.target)) {
      content += scan.scope.isEntry() ? " entry " : scan.scope.isShallow() ? " folder shallow " : " folder deep ";
      if (scan.scope.pathPart().empty())
        content += "-";
      else
        appendEncoded(content, scan.scope.pathPart());
    } else {
      content += " whole";
    }
    content += '\n';
  }
  return content;
}

std::optional<journalState> parseJournalState(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  journalState state;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? end : end - start);
    if (first) {
      if (!isJournalPosition(line)) return std::nullopt;
      state.position = line;
      first = false;
    } else {
      auto scan = parsePendingLine(line);
      if (!scan) return std::nullopt;
      state.pending.push_back(std::move(*scan));
    }
    if (end == std::string_view::npos) return state;
    start = end + 1;
  }
}

journalPositionRead readJournalPosition(const std::string& path) {
  journalPositionRead read;
  // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.result = journalPositionRead::outcome::unusable;
    read.problem = std::strerror(errno);
    // Unreadable, or a symlink that leads nowhere: its own time still tells
    // when the service last saw it written.
    struct stat link;
    if (lstat(path.c_str(), &link) == 0) read.modifiedSeconds = static_cast<std::int64_t>(link.st_mtim.tv_sec);
    return read;
  }
  read.result = journalPositionRead::outcome::unusable;
  struct stat status;
  const bool statusRead = fstat(fd, &status) == 0;
  if (statusRead) read.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  if (!statusRead) {
    read.problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    read.problem = "not a regular file";
  } else {
    std::string content;
    std::vector<char> buffer(64 * 1024);
    while (content.size() <= MAX_STATE_FILE_SIZE) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        read.problem = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (read.problem.empty() && content.size() <= MAX_STATE_FILE_SIZE) {
      if (auto state = parseJournalState(content)) {
        read.result = journalPositionRead::outcome::found;
        read.cursor = std::move(state->position);
        read.pending = std::move(state->pending);
      }
    }
  }
  close(fd);
  return read;
}

std::optional<journalState> loadJournalPosition(const std::string& path, bool* unusable) {
  journalPositionRead read = readJournalPosition(path);
  switch (read.result) {
    case journalPositionRead::outcome::found:
      return journalState{std::move(read.cursor), std::move(read.pending)};
    case journalPositionRead::outcome::absent:
      return std::nullopt;
    case journalPositionRead::outcome::unusable:
      break;
  }
  if (unusable != nullptr) *unusable = true;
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

bool writeJournalState(const std::string& path, const journalState& state, std::string& error) {
  return writeJournalState(path, formatJournalState(state), error);
}

bool writeJournalState(const std::string& path, const std::string& content, std::string& error) {
  // One fixed temp name: a file that a crash left there is overwritten, never
  // read, and does not pile up.
  const std::string temp = path + ".tmp";
  int fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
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

bool canWriteJournalPosition(const std::string& path, std::string& error) {
  // The very file a write starts with: a read-only mount, a missing
  // directory, permissions, ACLs and security modules all show here, as
  // they would at the first write.
  const std::string temp = path + ".tmp";
  int fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(temp.c_str());
  return true;
}

std::string journalPositionDirectory(const std::string& path) { return directoryOf(path); }

journalPositionWriter::journalPositionWriter(std::string path, journalState onFile,
                                             std::function<journalState()> currentPosition,
                                             std::function<clock::time_point()> now)
    : path_(std::move(path)),
      onFile_(onFile.position.empty() ? std::string() : formatJournalState(onFile)),
      currentPosition_(std::move(currentPosition)),
      now_(std::move(now)) {
  // The file is taken for the one found at start only if it still holds
  // that state: the service reads its configuration and starts its parts
  // before this runs, and the file may have been replaced meanwhile.
  if (!onFile_.empty()) {
    auto identity = identityOnDisk();
    journalPositionRead read = readJournalPosition(path_);
    if (identity && read.result == journalPositionRead::outcome::found &&
        formatJournalState({std::move(read.cursor), std::move(read.pending)}) == onFile_)
      fileWritten_ = identity;
  }
}

std::optional<journalPositionWriter::fileIdentity> journalPositionWriter::identityOnDisk() const {
  struct stat status;
  if (lstat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return fileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                      status.st_mtim.tv_nsec};
}

bool journalPositionWriter::fileHoldsPosition() const {
  // A file deleted, renamed over or edited since it was written has another
  // identity (or none): it is written again. Each write renames a new inode
  // into place, so one that was not touched keeps the identity it had.
  if (!fileWritten_ || identityOnDisk() != fileWritten_) return false;
  // The identity is taken after the rename (or at start, after the first
  // start's write): a file replaced or cut short in between would be taken
  // for the one written. Its bytes settle it.
  return bytesOnDiskAre(onFile_);
}

bool journalPositionWriter::bytesOnDiskAre(const std::string& content) const {
  // O_NONBLOCK: a FIFO put in its place does not hold up the service.
  int fd = openRetrying(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool same = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // One byte more than expected shows a longer file.
  std::string found(content.size() + 1, '\0');
  std::size_t got = 0;
  while (same && got < found.size()) {
    ssize_t n = read(fd, found.data() + got, found.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return same && std::string_view(found.data(), got) == content;
}

std::optional<journalPositionWriter::clock::time_point> journalPositionWriter::nextWriteDue() const {
  if (!moved_) return std::nullopt;
  if (!lastAttempt_) return clock::time_point::min();
  return *lastAttempt_ + WRITE_INTERVAL;
}

void journalPositionWriter::writeIfDue() {
  auto due = nextWriteDue();
  if (!due || now_() < *due) return;
  writeIfChanged();
}

bool journalPositionWriter::flush(std::vector<std::string>* unsaved) { return writeIfChanged(unsaved); }

bool journalPositionWriter::writeIfChanged(std::vector<std::string>* unsaved) {
  moved_ = false;
  const journalState state = currentPosition_();
  if (state.position.empty()) return true;
  std::string content = formatJournalState(state);
  if (content == onFile_ && fileHoldsPosition()) return true;
  const auto now = now_();
  lastAttempt_ = now;
  std::string error;
  if (writeJournalState(path_, content, error)) {
    onFile_ = std::move(content);
    fileWritten_ = identityOnDisk();
    return true;
  }
  if (unsaved != nullptr) {
    unsaved->clear();
    for (const auto& owed : state.pending) unsaved->push_back(owed.target);
  }
  // Try again later, even if nothing else moves.
  moved_ = true;
  if (lastReport_ && now - *lastReport_ < FAILURE_REPORT_INTERVAL) return false;
  lastReport_ = now;
  printErr("State file could not be written: ", path_ + ": " + error);
  return false;
}
