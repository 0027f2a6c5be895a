#include "output.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

void writeLine(int fd, std::string_view prefix, std::string_view text) { writeLine(fd, {}, prefix, text); }

void writeLine(int fd, std::string_view level, std::string_view prefix, std::string_view text) {
  // A line that fits goes out through one plain write(2) of a copy: for the
  // watcher's short lines, the copy costs less than writev's walk over the
  // iovecs in the kernel.
  char line[512];
  const std::size_t size = level.size() + prefix.size() + text.size() + 1;
  if (size <= sizeof line) {
    char* end = line;
    for (std::string_view part : {level, prefix, text}) {
      // An empty view may have a null data(), which memcpy must not be given.
      if (!part.empty()) std::memcpy(end, part.data(), part.size());
      end += part.size();
    }
    *end = '\n';
    writeAll(fd, line, size);
    return;
  }

  iovec parts[4] = {
      {const_cast<char*>(level.data()), level.size()},
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>("\n"), 1},
  };
  iovec* next = parts;
  int left = 4;
  while (left > 0) {
    ssize_t written = writev(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    auto done = static_cast<std::size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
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
