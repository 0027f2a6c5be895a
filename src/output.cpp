#include "output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void writeLine(int fd, std::string_view prefix, std::string_view text) {
  // A line that fits goes out through one plain write(2) of a copy: for the
  // watcher's short lines, the copy costs less than writev's walk over three
  // iovecs in the kernel.
  char line[512];
  const std::size_t size = prefix.size() + text.size() + 1;
  if (size <= sizeof line) {
    // An empty view may have a null data(), which memcpy must not be given.
    if (!prefix.empty()) std::memcpy(line, prefix.data(), prefix.size());
    if (!text.empty()) std::memcpy(line + prefix.size(), text.data(), text.size());
    line[size - 1] = '\n';
    writeAll(fd, line, size);
    return;
  }

  iovec parts[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>("\n"), 1},
  };
  iovec* next = parts;
  int left = 3;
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

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}
