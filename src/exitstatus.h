#pragma once

/// The service's exit statuses, chosen so that a supervisor can tell a
/// failure that a restart cannot cure from one that it can.
///
/// A configuration error: restarting changes nothing until the admin edits
/// the file (the unit's RestartPreventExitStatus=1).
inline constexpr int STATUS_CONFIGURATION_ERROR = 1;
/// A lost journal stream: a fresh process, with a fresh follower, may well
/// succeed (EX_TEMPFAIL of <sysexits.h>).
inline constexpr int STATUS_TEMPORARY_FAILURE = 75;
