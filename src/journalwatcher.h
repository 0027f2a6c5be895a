#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "usermanager.h"

/// The scan target that one journal line names: its fourth "|"-separated
/// field, taken byte for byte after the line's single terminating newline is
/// dropped and the line is cut at its first NUL byte. Nothing for a line
/// without "|" or with fewer than four fields.
std::optional<std::string> targetFromJournalLine(std::string_view line);

/// Registers and marks `target` under `mtx`, wakes the dispatcher through
/// `cv` once `mtx` is released, and prints "User find: ".
void markTarget(const std::string& target, userManager& registry, std::mutex& mtx,
                std::condition_variable& cv);

/// Follows `followerCommand`'s output one whole line at a time, however long,
/// and marks the target of each line. When the follower cannot be started or
/// its stream ends, prints one line on standard error, sets `journalEnded`
/// under `mtx`, wakes the dispatcher and returns.
void watchJournal(const char* followerCommand, userManager& registry, std::mutex& mtx,
                  std::condition_variable& cv, bool& journalEnded);
