#include "configfilemanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

configfilemanager::configfilemanager(std::string_view text) {
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    rawLines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const auto& line : rawLines) loadLine(line);
}

void configfilemanager::loadLine(std::string line) {
  // A file saved with Windows line ends would otherwise put "\r" at the end
  // of every value, where no one sees it.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
    lineWarnings.push_back("Carriage return dropped at the end of: " + line);
  }
  if (line.empty() || line.front() == '#') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) {
    lineWarnings.push_back("Invalid line: " + line);
    return;
  }
  std::string key = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  // Earlier releases split at every "=" and read "KEY==" as an empty value,
  // the only way they had to write one; such a file keeps its meaning.
  if (value == "=") value.clear();
  if (values.contains(key)) {
    lineWarnings.push_back("Repeated key, its first value is kept: " + line);
    return;
  }
  keyOrder.push_back(key);
  values.emplace(std::move(key), std::move(value));
}

std::optional<std::string> configfilemanager::find(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

configFileRead readConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {std::nullopt, "File not exits: " + path};
    return {std::nullopt, "Cannot open the configuration file " + path + ": " + std::strerror(errno)};
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return {std::nullopt, "The configuration file is not a regular file: " + path};
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      close(fd);
      return {std::nullopt, "Cannot read the configuration file " + path + ": " + std::strerror(error)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return {configfilemanager(text), {}};
}
