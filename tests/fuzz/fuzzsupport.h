#pragma once

// Helpers shared by the fuzz targets.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

// Declared weak so that the targets also link without a sanitizer runtime,
// as in the corpus replay of the plain build.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

// Ends the run with a message on the descriptor that stayed connected to the
// terminal, so that a broken property is reported even while standard output
// and error are being captured.
[[noreturn]] void failProperty(std::string_view what);

// Captures what the code under test writes to one file descriptor.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  // Restores the descriptor and returns what was written to it.
  std::string release();

 private:
  int fd_;
  int saved_;
  int memfd_;
};

// A directory under /tmp for the run's files, made once and removed at exit.
const std::string& scratchDir();
