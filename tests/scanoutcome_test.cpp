// What a scan's output says about it: the verdicts on what the kit's occ
// really printed (tests/nextcloud/occ-output, captured by
// tests/nextcloud/capture-occ-output), and on what other commands print.

#include "scanoutcome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds the wait status of a normal exit in the layout Linux uses: the exit code sits in bits 8
// to 15, above the signal number. exited(3) is 0x300, and the mask keeps the code within one byte.
int exited(int status) { return (status & 0xff) << 8; }

// The verdict on a whole output at once, fed to the reader line by line as
// the loop feeds it.
scanReport readScanOutput(std::string_view output, int waitStatus) {
  scanOutputReader reader;
  // Empty output feeds no line at all, and output ending in a newline leaves nothing behind it, so
  // no extra blank line reaches the reader.
  while (!output.empty()) {
    auto newline = output.find('\n');
    reader.line(output.substr(0, newline));
    // The last line may lack its newline. Without this break, npos + 1 would wrap to 0,
    // remove_prefix would take nothing off and the loop would never end.
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return reader.finish(waitStatus);
}

// One captured run. waitStatus is already encoded by exited(), so it goes to readScanOutput as it
// stands.
struct fixture {
  std::string output;
  int waitStatus;
};

// Reads pairs of a name and a plain exit code from the statuses file, and the output of each from
// NAME.txt. A text file that cannot be opened still gives an entry, with empty output; a missing
// statuses file gives an empty map, which the count check in the first test catches.
std::map<std::string, fixture> loadFixtures() {
  std::map<std::string, fixture> fixtures;
  const std::string dir = QUILLMERE_OCC_OUTPUT_DIR;
  std::ifstream statuses(dir + "/statuses");
  std::string name;
  int status;
  // Stops at the first pair that does not parse, so a malformed entry also drops those after it.
  while (statuses >> name >> status) {
    std::ifstream in(dir + "/" + name + ".txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A name listed twice keeps only its last entry.
    fixtures[name] = {text.str(), exited(status)};
  }
  return fixtures;
}

struct expected {
  const char* fixture;
  scanVerdict verdict;
  const char* reason;
  long errors;
  // Rows may leave this out. The default is compared like a given value, so a path reported where
  // none is expected fails the row.
  const char* missingPath = "";
};

TEST(ScanOutcome, WhatTheKitsOccPrintedIsReadAsItMeans) {
  const expected cases[] = {
      {"files-scan-path", scanVerdict::succeeded, "", 0},
      {"files-scan-shallow", scanVerdict::succeeded, "", 0},
      {"files-scan-user", scanVerdict::succeeded, "", 0},
      {"groupfolder-scan", scanVerdict::succeeded, "", 0},
      {"groupfolder-scan-shallow-path", scanVerdict::succeeded, "", 0},
      // Errors that a retry cannot mend: the scan did its work, with a warning.
      {"files-scan-unreadable-folder", scanVerdict::succeeded, "", 2},
      {"files-scan-incompatible-encoding", scanVerdict::succeeded, "", 1},
      // All of these exit 0.
      {"files-scan-already-scanning", scanVerdict::failed, "Another process is already scanning", 0},
      {"files-scan-database-locked", scanVerdict::failed, "Exception during scan", 1},
      {"files-scan-interrupted", scanVerdict::cutShort, "Interrupted by user", 0},
      {"files-scan-path-not-found", scanVerdict::pathNotFound, "Path not found", 1, "/alice/files/Docs/gone"},
      {"files-scan-unknown-user", scanVerdict::unscannable, "Unknown user", 0},
      // And these do not.
      {"groupfolder-scan-not-found", scanVerdict::unscannable, "Folder not found", 0},
      {"files-scan-maintenance", scanVerdict::failed, "maintenance mode", 0},
      {"groupfolder-scan-maintenance", scanVerdict::failed, "maintenance mode", 0},
      {"files-scan-no-user", scanVerdict::failed, "exited with status 1", 0},
  };
  auto fixtures = loadFixtures();
  // With the lookup of each row below, equal counts mean that a newly captured output cannot go
  // untested, as long as no fixture is named in two rows.
  ASSERT_EQ(fixtures.size(), std::size(cases)) << "every captured output has its case";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Must come before the operator[] below, which would quietly add an empty fixture for an
    // unknown name.
    ASSERT_TRUE(fixtures.count(c.fixture));
    const auto& f = fixtures[c.fixture];
    auto report = readScanOutput(f.output, f.waitStatus);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.missingPath, c.missingPath);
  }
}

TEST(ScanOutcome, ErrorsCarryOccsOwnLinesAndNotItsTable) {
  auto fixtures = loadFixtures();
  auto report = readScanOutput(fixtures["files-scan-incompatible-encoding"].output, 0);
  ASSERT_EQ(report.notes.size(), 1u);
  // The bytes cc 81 are the UTF-8 form of a combining acute accent after a plain e. The note must
  // carry them unchanged, not composed into a single letter.
  EXPECT_EQ(report.notes[0], "Entry \"files/Names/Cafe\xcc\x81.txt\" will not be accessible due to incompatible encoding");
  EXPECT_TRUE(readScanOutput(fixtures["files-scan-path"].output, 0).notes.empty());
}

// The rows fix which sign wins. A non-zero exit fails despite a summary, a summary with exit 0
// outweighs an explanation, and a message calling for a retry outweighs both. Without a summary,
// exit 0 succeeds only if nothing but blank lines was printed.
TEST(ScanOutcome, OtherCommandsAndOtherEndings) {
  const std::string table =
      "+---------+-------+--------------+\n"
      "| Folders | Files | Elapsed time |\n"
      "+---------+-------+--------------+\n"
      "| 3       | 7     | 00:00:00     |\n"
      "+---------+-------+--------------+\n";
  // waitStatus is the raw status, so a row can also describe death by a signal: SIGKILL stands
  // bare, as 9 in the low bits, where exited(9) would mean an exit with code 9.
  struct {
    const char* what;
    std::string output;
    int waitStatus;
    scanVerdict verdict;
    const char* reason;
  } cases[] = {
      {"a wrapper that prints nothing and exits 0", "", exited(0), scanVerdict::succeeded, ""},
      {"blank lines are nothing", "\n  \n", exited(0), scanVerdict::succeeded, ""},
      {"a wrapper that prints nothing and fails", "", exited(3), scanVerdict::failed, "exited with status 3"},
      {"killed", "Starting scan for user 1 out of 1 (alice)\n", SIGKILL, scanVerdict::failed, "killed by signal 9"},
      {"a summary without an Errors column", table, exited(0), scanVerdict::succeeded, ""},
      {"a summary, yet a non-zero exit", table, exited(1), scanVerdict::failed, "exited with status 1"},
      {"output without any summary", "Deprecated: something\n", exited(0), scanVerdict::failed,
       "no summary table from occ"},
      {"a container that is gone", "Error response from daemon: No such container: nextcloud\n", exited(1),
       scanVerdict::failed, "no such container"},
      {"a container that is stopped", "Error response from daemon: container 4f1c is not running\n", exited(1),
       scanVerdict::failed, "container not running"},
      {"no Docker", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
       "running?\n", exited(1), scanVerdict::failed, "Docker not reachable"},
      {"an upgrade pending", "Nextcloud or one of the apps require upgrade - only a limited number of commands are "
       "available\n", exited(1), scanVerdict::failed, "upgrade pending"},
      {"php without occ", "Could not open input file: occ\n", exited(1), scanVerdict::failed, "occ not found"},
      {"an explanation does not override a summary", "Nextcloud is in maintenance mode\n" + table, exited(0),
       scanVerdict::succeeded, ""},
      {"the last line without its newline", "Another process is already scanning '/alice/files'", exited(0),
       scanVerdict::failed, "Another process is already scanning"},
      {"a message inside a file name is not occ's", "Error during scan: opendir(/d/alice/files/Unknown user): x\n" + table,
       exited(0), scanVerdict::succeeded, ""},
      {"a retry wins over a missing path", "Path not found: /alice/files/x\nInterrupted by user\n" + table, exited(0),
       scanVerdict::cutShort, "Interrupted by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto report = readScanOutput(c.output, c.waitStatus);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.reason, c.reason);
  }
}

TEST(ScanOutcome, NotesAreBoundedWhateverOccPrints) {
  scanOutputReader reader;
  // Feeds 100000 lines of 10000 bytes, about 1 GB in total. The exact sizes expected below mean
  // that long lines are shortened, not dropped.
  for (int i = 0; i < 100000; ++i) reader.line(std::string(10000, 'x'));
  auto report = reader.finish(exited(0));
  EXPECT_EQ(report.notes.size(), scanOutputReader::NOTE_LINES);
  for (const auto& note : report.notes) EXPECT_EQ(note.size(), scanOutputReader::NOTE_BYTES);
}

TEST(ScanOutcome, OutputIsCutIntoWholeLinesInBoundedPieces) {
  outputLines lines;
  std::vector<std::string> got;
  // Copies each line, so the checks do not depend on a view outliving the callback.
  auto take = [&](std::string_view line) { got.emplace_back(line); };
  // Pieces as read(2) returns them: a line across two reads, two in one.
  lines.feed("Starting scan for u", take);
  // Completes the first line and brings a whole second one. The trailing "| 1" has no newline yet,
  // so it is held until finish() hands it on.
  lines.feed("ser 1 out of 1 (alice)\n| Folders |\n| 1", take);
  EXPECT_EQ(got, (std::vector<std::string>{"Starting scan for user 1 out of 1 (alice)", "| Folders |"}));
  lines.finish(take);
  EXPECT_EQ(got.back(), "| 1");

  // A line without an end is handed on in parts of MAX_LINE bytes, never kept whole.
  got.clear();
  // Three full parts come out during feeding and 10 bytes stay for finish(). The same object is
  // used again, so had the 3 bytes of "| 1" stayed in it, the rest would be 13 bytes long.
  const std::string endless(3 * outputLines::MAX_LINE + 10, 'x');
  // The pieces of 1000 bytes are cut without regard to MAX_LINE, so a part may have to be gathered
  // from several reads; substr shortens the last piece.
  for (std::size_t at = 0; at < endless.size(); at += 1000) lines.feed(std::string_view(endless).substr(at, 1000), take);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& part : got) EXPECT_EQ(part.size(), outputLines::MAX_LINE);
  lines.finish(take);
  EXPECT_EQ(got.back(), std::string(10, 'x'));
}

}  // namespace
