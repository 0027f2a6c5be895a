#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "configfilemanager.h"

// `docker exec` passes no signal on to what it runs: a SIGTERM to the
// client ends the client alone, and occ goes on in the container, holding
// its scanner lock, so that the next scan of that path finds "Another
// process is already scanning". `podman exec` is used the same way. So a
// scan that runs occ through one of them is stopped inside its container:
// a second exec, with the same options (and so as the same user), finds the
// scan's occ by its command line and sends it the signal there; the
// client then ends when occ does.

/// The shell command line that sends `signal` to the occ of `scanCommand`
/// (a scan's command line, occCommandPrefix(config) and the scan's words)
/// inside its container, or nothing when the configured occ command is not
/// `docker exec` or `podman exec` with the container as the word "%1%". It
/// exits 0 once it has signalled a process whose command line is the
/// in-container command, after any interpreter (`php`), and 1 when it found
/// none. For example, for the default occ command, the container nextcloud
/// and SIGTERM:
///   docker exec --user www-data nextcloud sh -c '…' quillmere-signal TERM
///     /var/www/html/occ files:scan --path='alice'
std::optional<std::string> containerSignalCommand(const configfilemanager& config, std::string_view scanCommand,
                                                  int signal);

/// Runs `command` (a containerSignalCommand) and waits for it at most
/// `bound`, killing it after that. True when it exited 0: the signal reached
/// occ in the container.
bool signalInContainer(const std::string& command, std::chrono::milliseconds bound);
