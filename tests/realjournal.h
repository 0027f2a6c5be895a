#pragma once

// Test equipment around the real journal: entries are written to a journal
// file by systemd-journal-remote, as journald would store them, and the real
// journalctl reads them back.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "journalexport.h"

inline constexpr const char* JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote";

// What journald records with every entry, as far as the tests need it.
struct journalFields {
  std::string message;
  std::string unit = "smbd.service";
  std::string bootId;     // empty: this boot's
  std::string machineId;  // empty: this machine's
};

// One journal file written by systemd-journal-remote, which runs until
// close(); entries are in the file, for a follower too, once add() returns
// and journal-remote has caught up (waitFor in the tests).
class RealJournalFile {
 public:
  RealJournalFile(const std::string& directory, const std::string& name = "x.journal");
  ~RealJournalFile() { close(); }
  RealJournalFile(const RealJournalFile&) = delete;
  RealJournalFile& operator=(const RealJournalFile&) = delete;

  void add(const journalFields& fields);
  void add(const std::string& message) {
    journalFields fields;
    fields.message = message;
    add(fields);
  }
  // Ends journal-remote, which then has written every entry.
  void close();

 private:
  FILE* remote_ = nullptr;
  std::uint64_t realtime_;
};

std::string currentBootId();
std::string currentMachineId();

// Runs `command` through /bin/sh, with the journalctl at its front reading
// `directory` instead of the system journal, and returns the entries of its
// export output: all of them once it ends, or the first `count` if it is
// still running after them (a follower), which is then ended. Gives up after
// 20 s with what it has.
struct journalRun {
  std::vector<journalEntry> entries;
  std::string stderrText;
};
journalRun runJournalctl(const std::string& command, const std::string& directory,
                         std::size_t count = SIZE_MAX);

// Waits until a child of this process (runJournalctl's journalctl) has a
// journal file of `directory` open: it has then taken "now" for --since,
// and every entry added from here on reaches it. False after 20 s.
bool waitForJournalReader(const std::string& directory);

// Waits until the journal files of `directory` hold `count` entries, as
// journalctl reads them. False after 20 s.
bool waitForJournalEntries(const std::string& directory, std::size_t count);

// The whole output of a command that ends, such as journalctl -o short.
std::string runForOutput(const std::string& command);
