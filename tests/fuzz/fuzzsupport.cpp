/*
 * Reports broken properties and captures descriptors for the fuzz targets. A duplicate of standard
 * error, made during static initialization, carries the reports past any capture. A capture points
 * its descriptor at an in-memory file until release() or the destructor puts the original back.
 */
#include "fuzzsupport.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

// A copy of standard error made before any capture, for reports.
int reportFd() {
  static int fd = [] {
    int copy = dup(2);
    if (copy < 0) std::abort();
    if (__sanitizer_set_report_fd != nullptr)
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(copy)));
    return copy;
  }();
  return fd;
}

// Make the copy before the first capture, whoever calls first.
[[maybe_unused]] const int reportFdAtStart = reportFd();

}  // namespace

void failProperty(std::string_view what) {
  std::string line = "property broken: " + std::string(what) + "\n";
  // Testing the result only uses it up; the run aborts whether or not the message got out.
  if (write(reportFd(), line.data(), line.size()) < 0) {
  }
  std::abort();
}

CapturedFd::CapturedFd(int fd) : fd_(fd), saved_(dup(fd)), memfd_(memfd_create("captured", MFD_CLOEXEC)) {
  if (saved_ < 0 || memfd_ < 0 || dup2(memfd_, fd_) < 0) failProperty("cannot capture a descriptor");
}

CapturedFd::~CapturedFd() {
  // release() sets saved_ to -1, so a capture already released is not restored or closed twice.
  if (saved_ >= 0) release();
}

std::string CapturedFd::release() {
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  std::string text;
  // Seeking to the end gives the size; pread() takes its own offsets, so no rewind is needed.
  off_t size = lseek(memfd_, 0, SEEK_END);
  text.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t got = pread(memfd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) failProperty("cannot read a captured descriptor");
    done += static_cast<std::size_t>(got);
  }
  close(memfd_);
  return text;
}

const std::string& scratchDir() {
  static const struct Scratch {
    std::string path = "/tmp/quillmere-fuzz-XXXXXX";
    Scratch() {
      if (mkdtemp(path.data()) == nullptr) failProperty("cannot make a scratch directory");
    }
    ~Scratch() { std::filesystem::remove_all(path); }
  } scratch;
  return scratch.path;
}
