#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

/// Writes `prefix`, `text` and a newline to `fd` as one line that never
/// interleaves with another and never waits for the reader: output must not
/// stop the service when a pipe, a terminal or journald's stream stalls.
///
/// The line goes out at once, in a single system call, when `fd` takes it
/// without waiting (or, with batchOutputLines, with the other lines of the
/// loop's turn). Otherwise what remains of it waits in a queue of about
/// 256 KiB per descriptor, which the service's loop writes out as the reader
/// drains (addWaitingOutput, writeWaitingOutput); while the queue is full,
/// further lines are dropped whole and counted, and once the queue has
/// drained one line "N output lines dropped" says how many. A line the
/// descriptor refuses with an error (a closed pipe, a full disk) is dropped,
/// because there is nowhere to report it.
///
/// How `fd` is written without waiting (a socket, a pipe, anything else) is
/// learned at its first line and kept. From the service's one thread only;
/// never from a forked child.
void writeLine(int fd, std::string_view prefix, std::string_view text = {});

/// Like writeLine, with `level` in front of `prefix`, in the same line.
void writeLine(int fd, std::string_view level, std::string_view prefix, std::string_view text);

/// While on, lines are held instead of written at once and go out together,
/// one system call for all of them, at the next writeWaitingOutput() (or
/// when 32 KiB are held): the loop turns it on and writes what a turn
/// printed before it sleeps. The queue's limit and drop count hold for held
/// lines too. Turning it off writes what is held.
void batchOutputLines(bool on);

/// True while some descriptor has lines waiting for its reader.
bool outputWaiting();

/// Adds a POLLOUT entry for each descriptor with lines waiting, for the
/// loop's poll set.
void addWaitingOutput(std::vector<pollfd>& fds);

/// Writes what the waiting descriptors take now, without waiting.
void writeWaitingOutput();

/// Gives the queued lines up to `patience` to go out, for the end of the
/// process; true when none is left.
bool flushOutput(std::chrono::milliseconds patience);

/// Forgets what was learned of `fd` and drops its queue: for a descriptor
/// that is closed and whose number may come back as another kind of file.
void forgetOutputDescriptor(int fd);

/// "<3>", the syslog level prefix of sd-daemon's SD_ERR, when
/// `journalStream` (the value of JOURNAL_STREAM, "<device>:<inode>", or null)
/// names the device and inode of `fd`: then `fd` is a stream into journald,
/// which strips the prefix and files the line at priority err. Empty
/// otherwise, so that a terminal, a file or a pipe gets the lines unchanged.
std::string_view errorLevelFor(const char* journalStream, int fd);

/// errorLevelFor(getenv("JOURNAL_STREAM"), 2), decided at the first call and
/// kept for the life of the process, so that every error line of a run, a
/// scan child's included, carries the same level. main() calls it before it
/// starts any thread.
std::string_view stderrErrorLevel();

/// `level` (a syslog level prefix such as "<4>") when standard error is
/// journald's stream, as stderrErrorLevel() decided; empty otherwise.
inline std::string_view stderrLevel(std::string_view level) {
  return stderrErrorLevel().empty() ? std::string_view{} : level;
}

/// Shorthands for progress (standard output, which journald files at info),
/// errors (standard error, at err under journald), warnings (standard error,
/// at warning: something is odd, the service goes on) and notices (standard
/// error, at notice: worth knowing, nothing wrong).
inline void printOut(std::string_view prefix, std::string_view text = {}) { writeLine(1, prefix, text); }
inline void printErr(std::string_view prefix, std::string_view text = {}) {
  writeLine(2, stderrErrorLevel(), prefix, text);
}
inline void printWarning(std::string_view prefix, std::string_view text = {}) {
  writeLine(2, stderrLevel("<4>"), prefix, text);
}
inline void printNotice(std::string_view prefix, std::string_view text = {}) {
  writeLine(2, stderrLevel("<5>"), prefix, text);
}

/// Writes all of `data` to `fd` with write(2) only, retrying on EINTR and
/// short writes. Async-signal-safe. False when a write failed (errno tells
/// why) before everything was written.
bool writeAll(int fd, const char* data, std::size_t size);
