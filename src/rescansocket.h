#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanledger.h"

// `quillmere rescan TARGET [PATH]` hands a scan to the running service
// through a socket in the unit's runtime directory, so that it goes through
// the scheduler and the ledger (one scan per target at a time, retries, the
// state file across a restart) instead of racing it with an occ of its own.
// The directory is the unit's RuntimeDirectory= (mode 0750: root and the
// service's group); the socket's mode is 0660.

/// The socket's name in the runtime directory.
inline constexpr const char* RESCAN_SOCKET_NAME = "rescan.socket";
/// The runtime directory when $RUNTIME_DIRECTORY (which systemd sets for
/// the service) is not set: the unit's.
inline constexpr const char* DEFAULT_RUNTIME_DIRECTORY = "/run/quillmere";

/// The socket's path: in $RUNTIME_DIRECTORY, or else in
/// DEFAULT_RUNTIME_DIRECTORY.
std::string rescanSocketPath();

/// One request: the target, and what of it to scan.
struct rescanRequest {
  std::string target;
  scanRequest request;
  /// For the answer: "alice", "alice /alice/files/Docs".
  std::string what;
};

/// Reads a request as the client sends it: the target, a newline, the path
/// (empty for the whole target), a newline. The path is relative to the
/// user's files folder ("Docs/2027"); a group folder is scanned whole.
/// Returns the request, or the reason it is refused in `refusal`.
std::optional<rescanRequest> parseRescanRequest(std::string_view text, std::string& refusal);

/// The service's end: a listening socket, and the connections that have not
/// finished their request yet, all non-blocking, for the loop's poll().
class rescanListener {
 public:
  /// Listens at rescanSocketPath() when $RUNTIME_DIRECTORY is set (the
  /// service runs under its unit, or a test gave it one); otherwise does
  /// nothing. A socket left by an earlier run is replaced. A failure is
  /// one warning line: the service runs on without it.
  rescanListener();
  ~rescanListener();
  rescanListener(const rescanListener&) = delete;
  rescanListener& operator=(const rescanListener&) = delete;

  /// Appends the descriptors to poll, and remembers where.
  void addPollFds(std::vector<pollfd>& fds);
  /// After poll(): accepts and reads what is ready, and returns the requests
  /// that are complete. Each is answered by answer() at once.
  std::vector<rescanRequest> takeRequests(const std::vector<pollfd>& fds);
  /// The earliest time a waiting connection must be given up.
  std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

 private:
  struct connection {
    int fd;
    std::string received;
    std::chrono::steady_clock::time_point giveUp;
  };
  void answer(connection& c, const std::string& line);
  void closeConnection(std::size_t index);

  int listenFd = -1;
  std::string path;
  std::vector<connection> connections;
  std::size_t firstFd = 0;
};

/// `quillmere rescan TARGET [PATH]`: sends the request and prints the
/// service's answer. Returns the exit status: 0 when the scan was queued,
/// 1 when it was refused or the service could not be reached.
int requestRescan(const std::string& target, const std::string& path);
