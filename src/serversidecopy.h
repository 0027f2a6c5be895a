#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "scanscope.h"

/// A server-side copy (FSCTL_SRV_COPYCHUNK, what Windows Explorer and the
/// Linux kernel's `cp` within a mount send) writes the destination through
/// `offload_write_send`, which smbd logs with an empty path. The copy's own
/// create_file line, just before it, names the destination. So this reader
/// remembers, per target, the files its last lines created, and reads a
/// copy's write as a change of those files.
///
/// Used by one thread (the watcher's); not thread-safe.
class serverSideCopies {
 public:
  /// The scope of one journal line (scanScope::fromJournalLine), except that
  /// a server-side copy's write is a change of the files that the target's
  /// last lines created (at most REMEMBERED of them, which covers copies
  /// interleaved by a few sessions), and of the whole target only when no
  /// such file is known (the copy's create_file came before a restart).
  scanScope scopeOf(std::string_view line, const std::string& target, std::string_view dataDirectory);

  static constexpr std::size_t REMEMBERED = 4;

 private:
  // Per target, the scopes of the lines that created its newest files.
  std::unordered_map<std::string, std::deque<scanScope>> created;
};
