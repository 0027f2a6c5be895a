#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A directory under the system's temp dir that is removed with its contents
// when the test ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // A copy's destructor would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as empty.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads what `fd` carries until every writer has closed it.
inline std::string readToEnd(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

#include <gtest/gtest.h>

#include "output.h"

// gtest's capture puts a file under standard output or error, and takes it
// away again: output must learn each time what it writes to.
inline void captureStdout() {
  forgetOutputDescriptor(1);
  testing::internal::CaptureStdout();
}
inline std::string capturedStdout() {
  std::string text = testing::internal::GetCapturedStdout();
  forgetOutputDescriptor(1);
  return text;
}
inline void captureStderr() {
  forgetOutputDescriptor(2);
  testing::internal::CaptureStderr();
}
inline std::string capturedStderr() {
  std::string text = testing::internal::GetCapturedStderr();
  forgetOutputDescriptor(2);
  return text;
}
