#pragma once

/// Wakes the dispatcher thread from its poll(): the watcher notifies after
/// it has marked a target or seen the journal end. Any thread may notify;
/// the dispatcher polls fd() and clears it. An eventfd, so notifications
/// that arrive while the dispatcher is busy add up to one wake-up and none
/// is lost.
class wakeupSignal {
 public:
  wakeupSignal();
  ~wakeupSignal();
  wakeupSignal(const wakeupSignal&) = delete;
  wakeupSignal& operator=(const wakeupSignal&) = delete;

  /// False when the eventfd could not be made (no file descriptors left).
  bool ok() const { return fd_ >= 0; }
  void notify();
  /// Readable while a notification is pending.
  int fd() const { return fd_; }
  /// Takes every pending notification.
  void clear();

 private:
  int fd_;
};
