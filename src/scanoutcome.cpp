#include "scanoutcome.h"

#include <sys/wait.h>

#include <array>

#include "childprocess.h"

namespace {

enum class messageKind { retryable, interrupted, pathNotFound, unscannable, explains };

struct knownMessage {
  std::string_view text;
  messageKind kind;
  // Where the text may be: at the start of the line (after blanks), or
  // anywhere in it.
  bool atStart;
  // For `explains`: the reason to give for a scan that failed by its exit
  // status (or printed no summary), in place of the status.
  std::string_view reason = {};
};

// What occ 28 to 32 print (files:scan, groupfolders:scan) when a scan did
// not do its work, in English. Nextcloud does not translate console output.
// They start their lines, except SQLite's lock message, which comes inside
// an exception's text. One list, so that a new message is one line here.
constexpr std::array KNOWN_MESSAGES{
    knownMessage{"Another process is already scanning", messageKind::retryable, true},
    knownMessage{"Exception during scan", messageKind::retryable, true},
    knownMessage{"database is locked", messageKind::retryable, false},
    knownMessage{"Interrupted by user", messageKind::interrupted, true},
    knownMessage{"Path not found: ", messageKind::pathNotFound, true},
    knownMessage{"Unknown user", messageKind::unscannable, true},
    knownMessage{"Folder not found", messageKind::unscannable, true},
    // Why occ, or what runs it, failed before any scan: occ exits 1 in
    // maintenance mode and with an upgrade pending, and the docker client
    // says on standard error what kept it from running occ.
    knownMessage{"Nextcloud is in maintenance mode", messageKind::explains, true, "maintenance mode"},
    knownMessage{"Nextcloud or one of the apps require upgrade", messageKind::explains, true, "upgrade pending"},
    knownMessage{"Could not open input file", messageKind::explains, true, "occ not found"},
    knownMessage{"No such container", messageKind::explains, false, "no such container"},
    knownMessage{"is not running", messageKind::explains, false, "container not running"},
    knownMessage{"Cannot connect to the Docker daemon", messageKind::explains, false, "Docker not reachable"},
    knownMessage{"permission denied while trying to connect to the Docker daemon", messageKind::explains, false,
                 "no access to Docker"},
};

// occ's progress line, one per user scanned: no note.
constexpr std::string_view STARTING_SCAN = "Starting scan for user ";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The cells of a table row "| a | b |", trimmed; empty for any other line.
std::vector<std::string_view> tableCells(std::string_view line) {
  std::vector<std::string_view> cells;
  line = trimmed(line);
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return cells;
  line = line.substr(1, line.size() - 2);
  while (true) {
    auto bar = line.find('|');
    cells.push_back(trimmed(line.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return cells;
}

bool isTableBorder(std::string_view line) {
  line = trimmed(line);
  return !line.empty() && line.front() == '+' && line.find_first_not_of("+-") == std::string_view::npos;
}

// A count cell: digits only, or -1 for anything else.
long countCell(std::string_view cell) {
  if (cell.empty() || cell.size() > 12) return -1;
  long n = 0;
  for (char c : cell) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void scanOutputReader::line(std::string_view text) {
  std::string_view body = trimmed(text);
  if (body.empty()) return;
  sawOutput = true;

  auto cells = tableCells(body);
  if (!cells.empty()) {
    // The summary's header names Folders and Elapsed time in every version;
    // the Errors column came later, so find it by name.
    bool header = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i] == "Folders") header = true;
      if (cells[i] == "Errors") errorsColumn = static_cast<int>(i);
    }
    if (header) {
      sawSummary = true;
      if (errorsColumn >= 0 && cells[static_cast<std::size_t>(errorsColumn)] != "Errors") errorsColumn = -1;
    } else if (sawSummary && errorsColumn >= 0 && static_cast<std::size_t>(errorsColumn) < cells.size()) {
      long n = countCell(cells[static_cast<std::size_t>(errorsColumn)]);
      if (n > 0) errors += n;
    }
    return;
  }
  if (isTableBorder(body) || body.starts_with(STARTING_SCAN)) return;

  for (const auto& message : KNOWN_MESSAGES) {
    bool found = message.atStart ? body.starts_with(message.text) : body.find(message.text) != std::string_view::npos;
    if (!found) continue;
    switch (message.kind) {
      case messageKind::retryable:
        if (retryable.empty()) retryable = message.text;
        break;
      case messageKind::interrupted:
        interrupted = true;
        break;
      case messageKind::pathNotFound:
        if (!pathMissing) {
          pathMissing = true;
          missingPath = trimmed(body.substr(message.text.size()));
        }
        break;
      case messageKind::unscannable:
        if (unscannable.empty()) unscannable = message.text;
        break;
      case messageKind::explains:
        if (explanation.empty()) explanation = message.reason;
        break;
    }
  }
  if (notes.size() < NOTE_LINES) notes.emplace_back(body.substr(0, NOTE_BYTES));
}

scanReport scanOutputReader::finish(int waitStatus) const {
  scanReport report;
  report.errors = errors;
  report.notes = notes;
  bool exitedZero = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
  // The order is the precedence: what calls for a retry first, then a path
  // to widen, then a target that cannot be scanned, then the exit status.
  if (interrupted) {
    report.verdict = scanVerdict::cutShort;
    report.reason = "Interrupted by user";
  } else if (!retryable.empty()) {
    report.verdict = scanVerdict::failed;
    report.reason = retryable;
  } else if (pathMissing) {
    report.verdict = scanVerdict::pathNotFound;
    report.reason = "Path not found";
    report.missingPath = missingPath;
  } else if (!unscannable.empty()) {
    report.verdict = scanVerdict::unscannable;
    report.reason = unscannable;
  } else if (!exitedZero) {
    report.verdict = scanVerdict::failed;
    report.reason = explanation.empty() ? describeWaitStatus(waitStatus) : explanation;
  } else if (sawOutput && !sawSummary) {
    // occ always ends a scan that ran with its summary; a wrapper that
    // prints nothing at all is taken at its exit status.
    report.verdict = scanVerdict::failed;
    report.reason = explanation.empty() ? "no summary table from occ" : explanation;
  }
  return report;
}
