#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The journal's group (systemd-journal) lets its members read the whole
// system journal, every unit's lines. Only the follower needs it; occ runs
// Nextcloud's apps, which must not inherit it. A service started with the
// group and CAP_SETGID (the bare-metal unit's AmbientCapabilities=) starts
// its follower first and then leaves the group, and gives up the capability
// for good, in each of its threads.
//
// Linux keeps credentials per thread; glibc's setgroups() applies to every
// thread at once, and aborts the process if one of them no longer can.
// Here the raw system calls change only the calling thread, and a child
// inherits the credentials of the thread that starts it: so the thread that
// starts the scans leaves the group, and the follower's thread may keep it
// until its follower runs.

/// The name of the journal's group.
inline constexpr const char* JOURNAL_GROUP = "systemd-journal";

/// Call in main before any thread or child starts. Clears the ambient
/// capability set, so that no child ever inherits a capability, and looks
/// the journal's group up. True when this process can later leave the
/// group: it is not root, is a member and holds CAP_SETGID.
bool prepareJournalGroupShedding();

/// Leaves the journal's group and gives up every capability, in the calling
/// thread only. Does nothing where prepareJournalGroupShedding() found
/// nothing to do. Call it in each thread that starts children, once its
/// follower, if it starts one, runs. Returns why it failed, or nothing;
/// errno is kept when it did not fail.
std::optional<std::string> shedJournalGroup();

/// The work of shedJournalGroup() for any group: leaves `group` (if a
/// member) and clears the capability sets, in the calling thread. Public
/// for the tests. Returns why it failed, or nothing.
std::optional<std::string> leaveGroupInThisThread(gid_t group);

/// Whether the calling thread holds `capability` in its effective set.
bool holdsCapability(int capability);
