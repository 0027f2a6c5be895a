#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "childprocess.h"

/// The process that follows the journal for the watcher. The watcher starts
/// it, reads its output and reaps it; the dispatcher may stop it from its
/// own thread when the service is told to end.
class journalFollower {
 public:
  /// Starts `command` with its standard output on a pipe. Returns the read
  /// end, or -1 with errno set.
  int start(const std::string& command);
  /// Asks the follower's process group to end with `signal`, and remembers
  /// that the end of the stream was asked for. Safe from any thread, and
  /// harmless once the follower is gone.
  void stop(int signal);
  /// True once stop() was called.
  bool stopRequested();
  /// Waits for the follower to end, once its output has reached its end.
  void reap();

 private:
  std::mutex lock;
  std::optional<childProcess> process;
  bool stopping = false;
};
