/*
 * Passes scan requests over a Unix stream socket, with the service's end and the command's end
 * side by side. The command writes two lines, shuts down its sending side and reads until the
 * service closes. The service's loop calls addPollFds(), poll() and takeRequests() in that order
 * on one vector, because the listener finds its connections again by their positions in it. A
 * finished request is parsed and answered in one line, and its connection is closed; accepted
 * requests go back to the caller.
 */
#include "rescansocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "scantarget.h"

namespace {

// A request is two short lines; anything longer is not one.
constexpr std::size_t MAX_REQUEST = 8192;
// A client that sends nothing must not hold a connection for long.
constexpr std::chrono::seconds CONNECTION_BOUND{10};
// Connections waiting at once; more are answered "busy".
constexpr std::size_t MAX_CONNECTIONS = 16;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A full send buffer on a non-blocking descriptor gives EAGAIN and ends the writing, so a client
// that does not read cannot hold up the loop.
void writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

std::string rescanSocketPath() {
  const char* directory = std::getenv("RUNTIME_DIRECTORY");
  // systemd lists several directories separated by ":" when a unit names
  // several; this unit names one.
  std::string dir = directory != nullptr && *directory != '\0' ? directory : DEFAULT_RUNTIME_DIRECTORY;
  dir = dir.substr(0, dir.find(':'));
  return dir + "/" + RESCAN_SOCKET_NAME;
}

std::optional<rescanRequest> parseRescanRequest(std::string_view text, std::string& refusal) {
  const auto first = text.find('\n');
  const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  // Exactly two newlines, the second as the last byte: "alice\nDocs\n" passes, while a missing
  // newline or a third one is refused.
  if (second == std::string_view::npos || second + 1 != text.size()) {
    refusal = "not a request";
    return std::nullopt;
  }
  std::string_view target = text.substr(0, first);
  std::string_view path = text.substr(first + 1, second - first - 1);
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    refusal = "no target";
    return std::nullopt;
  }
  rescanRequest request{std::string(target), {}, std::string(target)};
  request.request.scope = scanScope::wholeTarget();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Tested before the group folder rule, so that a path of slashes alone still means the whole
  // target, for a group folder too.
  if (path.empty()) return request;
  if (isGroupFolderTarget(target)) {
    refusal = "a group folder is scanned whole: leave the path out";
    return std::nullopt;
  }
  // Plain components only: the path stays inside the user's files.
  std::string_view rest = path;
  // Outer slashes are gone by now, so an empty part means a double slash inside: "a//b" is
  // refused, and "Docs/2027" passes as "Docs" and "2027".
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      refusal = "the path must be a folder inside the user's files, without \".\" or \"..\": " + std::string(path);
      return std::nullopt;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  request.request.scope = scanScope::folderOf(target, "/" + std::string(path), false);
  request.what = std::string(target) + " " + request.request.scope.nextcloudPath();
  return request;
}

rescanListener::rescanListener() {
  const char* directory = std::getenv("RUNTIME_DIRECTORY");
  // No fallback to the default directory here: listenFd stays -1, and takeRequests() then returns
  // at once.
  if (directory == nullptr || *directory == '\0') return;
  path = rescanSocketPath();
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    printWarning("No rescan socket, its path is too long: ", path);
    return;
  }
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // One left by a run that was killed would make bind fail.
  unlink(path.c_str());
  // The group may write to it (the directory keeps others out).
  const mode_t previous = umask(0117);
  // bind() creates the socket file under this umask: 0777 & ~0117 = 0660. The umask belongs to the
  // whole process, so it is put back right afterwards.
  const bool bound = listenFd >= 0 && bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listenFd, 8) == 0;
  umask(previous);
  if (!bound) {
    printWarning("No rescan socket: " + path + ": ", std::strerror(errno));
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
  }
}

rescanListener::~rescanListener() {
  for (auto& c : connections) close(c.fd);
  if (listenFd >= 0) {
    close(listenFd);
    unlink(path.c_str());
  }
}

void rescanListener::addPollFds(std::vector<pollfd>& fds) {
  firstFd = fds.size();
  // poll() skips a negative descriptor, so a listener that failed to start can still add its
  // entry.
  fds.push_back({listenFd, POLLIN, 0});
  for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
}

std::optional<std::chrono::steady_clock::time_point> rescanListener::nextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> at;
  for (const auto& c : connections)
    if (!at || c.giveUp < *at) at = c.giveUp;
  return at;
}

void rescanListener::answer(connection& c, const std::string& line) { writeWhole(c.fd, line + "\n"); }

// Erasing moves the later connections down by one index and ends references to them;
// takeRequests() therefore walks from the last to the first.
void rescanListener::closeConnection(std::size_t index) {
  close(connections[index].fd);
  connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<rescanRequest> rescanListener::takeRequests(const std::vector<pollfd>& fds) {
  std::vector<rescanRequest> requests;
  if (listenFd < 0) return requests;
  const auto now = std::chrono::steady_clock::now();
  // The connections polled, read before any new one is taken in: their
  // places in `fds` follow the listening socket's.
  for (std::size_t i = connections.size(); i-- > 0;) {
    const std::size_t at = firstFd + 1 + i;
    // Any event counts, not POLLIN alone: a hangup or an error has to reach read() too, or it
    // would wake poll() again and again.
    const bool ready = at < fds.size() && fds[at].fd == connections[i].fd && fds[at].revents != 0;
    if (!ready) {
      if (now >= connections[i].giveUp) closeConnection(i);
      continue;
    }
    connection& c = connections[i];
    char buffer[1024];
    ssize_t got;
    while ((got = read(c.fd, buffer, sizeof buffer)) > 0 && c.received.size() < MAX_REQUEST)
      c.received.append(buffer, static_cast<std::size_t>(got));
    // EAGAIN means that the client has not shut its end down yet, so the partial request stays in
    // `received` for a later turn. A read() that returns 0 falls through to the parser.
    if (got < 0 && (errno == EAGAIN || errno == EINTR) && c.received.size() < MAX_REQUEST) continue;
    // The client has sent all (it shuts its end down), or too much.
    std::string refusal;
    if (auto request = parseRescanRequest(c.received, refusal)) {
      answer(c, "Rescan queued: " + request->what);
      printOut("Rescan asked for: ", request->what);
      requests.push_back(std::move(*request));
    } else {
      answer(c, "Rescan refused: " + refusal);
    }
    closeConnection(i);
  }
  if (firstFd < fds.size() && (fds[firstFd].revents & POLLIN)) {
    for (;;) {
      // Accepts until the queue is empty, when the non-blocking accept4() fails with EAGAIN.
      // Connections over the limit are taken too, to be told so instead of waiting in the backlog.
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      if (connections.size() >= MAX_CONNECTIONS) {
        writeWhole(fd, "Rescan refused: the service is busy with other requests, try again\n");
        close(fd);
        continue;
      }
      connections.push_back({fd, {}, now + CONNECTION_BOUND});
    }
  }
  return requests;
}

int requestRescan(const std::string& target, const std::string& path) {
  const std::string socketPath = rescanSocketPath();
  sockaddr_un address;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fillAddress(socketPath, address) ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    printErr("quillmere rescan: the service cannot be reached at " + socketPath + ": ",
             std::string(std::strerror(errno)) + " (is it running? as root or in the service's group?)");
    if (fd >= 0) close(fd);
    return 1;
  }
  writeWhole(fd, target + "\n" + path + "\n");
  // This is the end mark the service waits for: without it, its read() would report EAGAIN until
  // the deadline, and the connection would be closed with no answer.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // The exit status hangs on this prefix, which has to stay the same as in takeRequests()'s
  // answer.
  if (answer.starts_with("Rescan queued: ")) {
    printOut(answer);
    return 0;
  }
  printErr(answer.empty() ? "quillmere rescan: the service gave no answer" : answer);
  return 1;
}
