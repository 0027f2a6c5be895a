#include "journalgroup.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Set once in main before any thread; read only afterwards.
bool shedding = false;
gid_t journalGroup = 0;

// The 32-bit-gid call where the architecture has two.
long setGroupsOfThisThread(const std::vector<gid_t>& groups) {
#ifdef SYS_setgroups32
  return syscall(SYS_setgroups32, groups.size(), groups.data());
#else
  return syscall(SYS_setgroups, groups.size(), groups.data());
#endif
}

std::optional<std::vector<gid_t>> groupsOfThisThread() {
  int count = getgroups(0, nullptr);
  if (count < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = getgroups(count, groups.data());
  if (count < 0) return std::nullopt;
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool holdsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const auto word = static_cast<unsigned>(capability) / 32;
  return word < _LINUX_CAPABILITY_U32S_3 && (data[word].effective & (1u << (capability % 32))) != 0;
}

bool prepareJournalGroupShedding() {
  // No child may inherit a capability; EINVAL on kernels without ambient
  // capabilities, which then have none to pass on.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Root reads the journal without the group, and a root service that gave
  // up its capabilities could no longer run `runuser` for its scans.
  if (geteuid() == 0) return false;
  const group* entry = getgrnam(JOURNAL_GROUP);
  if (entry == nullptr || !holdsCapability(CAP_SETGID)) return false;
  auto groups = groupsOfThisThread();
  if (!groups || std::find(groups->begin(), groups->end(), entry->gr_gid) == groups->end()) return false;
  journalGroup = entry->gr_gid;
  shedding = true;
  return true;
}

std::optional<std::string> shedJournalGroup() {
  if (!shedding) return std::nullopt;
  // The caller may be about to report an errno of its own.
  const int saved = errno;
  auto problem = leaveGroupInThisThread(journalGroup);
  if (!problem) errno = saved;
  return problem;
}

std::optional<std::string> leaveGroupInThisThread(gid_t group) {
  auto groups = groupsOfThisThread();
  if (!groups) return failure("getgroups");
  auto kept = *groups;
  kept.erase(std::remove(kept.begin(), kept.end(), group), kept.end());
  if (kept.size() != groups->size() && setGroupsOfThisThread(kept) != 0) return failure("setgroups");
  // Every set empty: the thread can never take a group back.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return failure("capset");
  return std::nullopt;
}
