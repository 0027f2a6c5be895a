#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "configfilemanager.h"
#include "usermanager.h"

/// Starts one child per target, each running its scan command through
/// /bin/sh, all before waiting for any; then reaps each of them by pid.
/// A failed fork prints "Fork failed for: " and the batch goes on.
void runScanBatch(const std::unordered_set<std::string>& targets, configfilemanager& config);

/// The dispatcher loop: sleeps on `cv` until a target is marked, collects and
/// clears the marks in one hold of `mtx`, runs the batch with `mtx` released,
/// and starts over. Returns once `journalEnded` is set (under `mtx`) and no
/// mark is left, so scans that were pending when the journal ended still run.
void dispatchScans(userManager& registry, configfilemanager& config, std::mutex& mtx,
                   std::condition_variable& cv, const bool& journalEnded);
