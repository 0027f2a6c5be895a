#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "journalfollower.h"
#include "usermanager.h"
#include "wakeupsignal.h"

/// The command whose output the watcher follows: new entries of smbd's journal.
inline constexpr const char* JOURNAL_FOLLOWER_COMMAND = "journalctl -u smbd --since now -f";

/// The scan target that one journal line names: its fourth "|"-separated
/// field, taken byte for byte after the line's single terminating newline is
/// dropped and the line is cut at its first NUL byte. Nothing for a line
/// without "|" or with fewer than four fields.
std::optional<std::string> targetFromJournalLine(std::string_view line);

/// Registers and marks `target` under `mtx`, wakes the dispatcher once
/// `mtx` is released if no other mark was waiting for it, and prints
/// "User find: ".
void markTarget(const std::string& target, userManager& registry, std::mutex& mtx, wakeupSignal& wakeup);

/// Starts `followerCommand` through `follower` and reads its output one whole
/// line at a time, however long, marking the target of each line. When the
/// follower cannot be started or its stream ends, prints one line on
/// standard error (unless the end was asked for with follower.stop()), sets
/// `journalEnded` under `mtx`, wakes the dispatcher and returns.
void watchJournal(const std::string& followerCommand, journalFollower& follower, userManager& registry,
                  std::mutex& mtx, wakeupSignal& wakeup, bool& journalEnded);
