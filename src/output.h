#pragma once

#include <string_view>

/// Writes `prefix`, `text` and a newline to `fd` with a single system call
/// (write(2) of a copy when the line fits 512 bytes, writev(2) otherwise), so
/// that lines from the watcher and the dispatcher never interleave and each
/// line is out as soon as it is complete. Retries on EINTR and on short
/// writes; a failed write is dropped, because there is nowhere to report it.
void writeLine(int fd, std::string_view prefix, std::string_view text = {});

/// Shorthands for progress (standard output) and errors (standard error).
inline void printOut(std::string_view prefix, std::string_view text = {}) { writeLine(1, prefix, text); }
inline void printErr(std::string_view prefix, std::string_view text = {}) { writeLine(2, prefix, text); }

/// Writes all of `data` to `fd` with write(2) only, retrying on EINTR and
/// short writes. Async-signal-safe: the one output call a forked child makes.
void writeAll(int fd, const char* data, std::size_t size);
