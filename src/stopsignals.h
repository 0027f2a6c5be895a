#pragma once

/// Sets the service's signal handling up; call in main before any thread
/// starts, so that every thread inherits the mask. SIGPIPE is ignored, so a
/// line written to a closed stdout is dropped instead of ending the service.
/// SIGCHLD gets its default action back, so that the service's children
/// wait to be reaped, whatever the parent left it set to.
/// SIGTERM and SIGINT are blocked and delivered through the returned
/// signalfd instead, which the dispatcher polls. Returns -1 (and leaves the
/// two signals' default action in place) if no signalfd can be made.
int takeOverStopSignals();
