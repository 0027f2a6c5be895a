#pragma once

/// SIGHUP asks the running service to read its configuration again
/// (`systemctl reload quillmere`: the unit's ExecReload= sends it). Call in
/// main before any child starts: SIGHUP is blocked and comes as a signalfd
/// that the loop polls, so that it never interrupts a step half-way and
/// never reaches a child (children start with an empty mask). Returns the
/// descriptor, or -1 (and SIGHUP keeps its default action, ending the
/// service) if none can be made.
int takeOverReloadSignal();

/// Empties `fd` (from takeOverReloadSignal()); true when a SIGHUP was in it.
/// Several that came at once are one reload.
bool reloadRequested(int fd);

/// `quillmere reload PID`, the unit's ExecReload=: sends SIGHUP to the
/// service's process PID (systemd's $MAINPID). Returns the exit status: 0,
/// or 1 with one line on standard error.
int sendReloadSignal(const char* pid);
