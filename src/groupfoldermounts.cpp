/*
 * Works out through which member's files a group folder can be reached, by asking occ, and caches
 * the answer per folder id. routeFor() queues an id without a fresh answer. commandToStart() then
 * hands out one command at a time, first the folder list and then the members of a queued folder's
 * groups; printed() gathers the output and ended() settles the entry. Meanwhile await() holds
 * scans, and takeReady() releases them once their entry is fresh or their wait has run out. A
 * failed question settles as "no view" for RETRY_AFTER_FAILURE, so scans go on without one.
 */
#include "groupfoldermounts.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "jsonvalue.h"
#include "scantarget.h"
#include "shellword.h"

namespace {

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A number as occ prints it (JSON number or digits in a string); 0 for
// anything else.
long wholeNumber(const jsonValue& value) {
  if (value.what != jsonValue::kind::number && value.what != jsonValue::kind::string) return 0;
  // Eighteen digits fit a 64-bit long, so strtol cannot overflow there. A sign, fraction or
  // exponent holds a non-digit and gives 0.
  if (value.text.empty() || value.text.size() > 18 || value.text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::strtol(value.text.c_str(), nullptr, 10);
}

// An id as occ prints it: a JSON number or a string of digits.
std::string folderIdOf(const jsonValue& value) {
  // The id stays text and is compared as text, so its length has no limit here; an empty result
  // means unusable.
  if ((value.what != jsonValue::kind::number && value.what != jsonValue::kind::string) || value.text.empty() ||
      value.text.find_first_not_of("0123456789") != std::string::npos)
    return {};
  return value.text;
}

// The members of `value`: an object's, or an array's (PHP prints a map whose
// keys are 0, 1, … as a list), each with its key.
std::vector<std::pair<std::string, const jsonValue*>> keyed(const jsonValue& value) {
  // The pointers lead into `value`, which must outlive the result. A scalar gives an empty list.
  std::vector<std::pair<std::string, const jsonValue*>> out;
  if (value.isObject())
    for (const auto& [key, member] : value.members) out.emplace_back(key, &member);
  if (value.isArray())
    for (std::size_t i = 0; i < value.items.size(); ++i) out.emplace_back(std::to_string(i), &value.items[i]);
  return out;
}

// A folder's groups in the order their members are asked: the most
// permission bits first, then as listed; only groups that may read.
std::vector<std::string> groupsInOrder(const listedGroupFolder& folder) {
  std::vector<std::pair<std::string, long>> groups;
  for (const auto& group : folder.groups)
    if (group.second & 1) groups.push_back(group);
  // Permissions 1, 31 and 15 have one, five and four bits, so they are asked in the order 31, 15,
  // 1. The stable sort keeps the listed order among equals.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return std::popcount(static_cast<unsigned long>(a.second)) > std::popcount(static_cast<unsigned long>(b.second));
  });
  std::vector<std::string> names;
  for (auto& group : groups) names.push_back(std::move(group.first));
  return names;
}

// The pointer leads into `listing` and dies when that list is replaced or reset.
const listedGroupFolder* findFolder(const std::vector<listedGroupFolder>& listing, const std::string& id) {
  for (const auto& folder : listing)
    if (folder.id == id) return &folder;
  return nullptr;
}

}  // namespace

std::optional<std::vector<listedGroupFolder>> parseGroupFolderList(std::string_view output) {
  auto values = parseJsonValues(output);
  if (!values || values->size() != 1) return std::nullopt;
  const jsonValue& list = values->front();
  if (!list.isArray() && !list.isObject()) return std::nullopt;
  std::vector<listedGroupFolder> folders;
  for (const auto& [key, item] : keyed(list)) {
    // An entry that is no object condemns the whole answer, whereas an object without a usable id
    // is merely skipped below.
    if (!item->isObject()) return std::nullopt;
    listedGroupFolder folder;
    if (const jsonValue* id = item->find("id")) folder.id = folderIdOf(*id);
    if (folder.id.empty()) continue;
    // Both spellings of the key are accepted. With neither, the mount point stays empty, which
    // isUsableMountPoint() refuses later, so the folder gets no view.
    const jsonValue* mount = item->find("mountPoint");
    if (!mount) mount = item->find("mount_point");
    if (mount && mount->isString()) folder.mountPoint = mount->text;
    // Unsaid is taken as on: only a folder known to have none gets a view.
    const jsonValue* acl = item->find("acl");
    folder.acl = !acl || acl->what != jsonValue::kind::boolean || acl->flag;
    if (const jsonValue* groups = item->find("groups")) {
      for (const auto& [name, group] : keyed(*groups)) {
        if (group->isObject()) {
          const jsonValue* type = group->find("type");
          // Only an entry that says it is something other than a group is passed over; one without
          // a type counts as a group.
          if (type && (!type->isString() || type->text != "group")) continue;
          const jsonValue* permissions = group->find("permissions");
          // Missing permissions become 0, which lacks the read bit, so groupsInOrder() drops the
          // group.
          folder.groups.emplace_back(name, permissions ? wholeNumber(*permissions) : 0);
        } else {
          // Older versions map each group to its permissions.
          folder.groups.emplace_back(name, wholeNumber(*group));
        }
      }
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::optional<std::map<std::string, std::vector<std::string>>> parseGroupMembers(std::string_view output) {
  auto values = parseJsonValues(output);
  // Several values are expected here, unlike in the folder list: commandToStart() chains one
  // group:list per group, and each prints its own JSON.
  if (!values || values->empty()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& value : *values) {
    if (!value.isObject() && !value.isArray()) return std::nullopt;
    for (const auto& [group, users] : keyed(value)) {
      // Answers that name the same group are appended to one list. Repeated users do no harm,
      // since chooseView() takes the first usable one.
      auto& list = members[group];
      if (!users->isArray()) continue;
      for (const auto& user : users->items)
        if (user.isString()) list.push_back(user.text);
    }
  }
  return members;
}

// Each component between slashes must be a real name: "Team/Docs" passes, while "/Team", "Team/"
// and "Team//Docs" fail on an empty component and "Team/../Docs" on the dots.
bool isUsableMountPoint(std::string_view mountPoint) {
  if (mountPoint.empty() || hasControlCharacter(mountPoint)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = mountPoint.find('/', start);
    std::string_view component = mountPoint.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A member's name has to stand as a single path component, hence no slash and no dot names.
bool isUsableMember(std::string_view member) {
  return !member.empty() && member != "." && member != ".." && member.find('/') == std::string_view::npos &&
         !hasControlCharacter(member);
}

std::optional<groupFolderView> chooseView(const listedGroupFolder& folder,
                                          const std::map<std::string, std::vector<std::string>>& members) {
  if (folder.acl || !isUsableMountPoint(folder.mountPoint)) return std::nullopt;
  for (const auto& group : groupsInOrder(folder)) {
    auto found = members.find(group);
    if (found == members.end()) continue;
    std::vector<std::string> users = found->second;
    // Sorting makes the choice independent of the order in which occ lists users, so an unchanged
    // membership gives the same member each time.
    std::sort(users.begin(), users.end());
    for (const auto& user : users)
      if (isUsableMember(user)) return groupFolderView{user, folder.mountPoint};
  }
  return std::nullopt;
}

std::string memberPath(const groupFolderView& view, std::string_view pathPart) {
  return view.nextcloudRoot() + std::string(pathPart);
}

// The reverse of memberPath(): swaps the member's root for the folder's own. With target T and
// "/a.txt" after the root, the result is "/T/files/a.txt"; the root itself gives "/T/files".
std::optional<std::string> folderPath(const groupFolderView& view, std::string_view target,
                                      std::string_view nextcloudPath) {
  const std::string root = view.nextcloudRoot();
  if (!nextcloudPath.starts_with(root)) return std::nullopt;
  std::string_view rest = nextcloudPath.substr(root.size());
  // The root must end at a component boundary, or a mount point "Docs" would also claim paths
  // under "Docs2".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // Appended piece by piece: g++ 12 at -O2 takes "/" + string + ... for an
  // overlapping copy (-Wrestrict), which fails the release build.
  std::string path = "/";
  path += target;
  path += "/files";
  path += rest;
  return path;
}

// The cache.

const groupFolderMounts::entry* groupFolderMounts::fresh(const std::string& id, clock::time_point now) const {
  // An entry settled without a view is still returned; nullptr means absent, queued or expired. An
  // age equal to the lifetime already counts as expired.
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.resolved || now - it->second.resolvedAt >= it->second.lifetime)
    return nullptr;
  return &it->second;
}

// `*view` is written only for memberView. Whole scans and targets that are no group folder go asIs
// without queuing a question.
groupFolderMounts::route groupFolderMounts::routeFor(const std::string& target, const scanScope& scope,
                                                     clock::time_point now, groupFolderView* view) {
  const std::string id(groupFolderId(target));
  if (id.empty() || !scope.isPathOf(target)) return route::asIs;
  if (const entry* known = fresh(id, now)) {
    if (!known->view) return route::asIs;
    *view = *known->view;
    return route::memberView;
  }
  // An unresolved entry is itself the queue that commandToStart() walks, so creating it is enough
  // to have the folder asked about. One already queued keeps its staleSuspected mark.
  entry& queued = entries_[id];
  if (queued.resolved) {
    // Expired: asked again, and no longer taken as checked.
    queued = entry{};
  }
  return route::wait;
}

std::optional<std::string> groupFolderMounts::commandToStart(const std::string& occPrefix, clock::time_point now) {
  if (job_ != job::none) return std::nullopt;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.resolved) continue;
    // One list serves all queued folders, so it comes before any question about members. The
    // folders stay queued, and the call after ended() goes on with them.
    if (!listing_ || now - listedAt_ >= LIFETIME) {
      job_ = job::listing;
      jobStarted_ = now;
      output_.clear();
      outputOverflow_ = overran_ = false;
      return occPrefix + " groupfolders:list --output=json";
    }
    const std::string id = it->first;
    const listedGroupFolder* folder = findFolder(*listing_, id);
    std::vector<std::string> groups;
    if (folder && !folder->acl && isUsableMountPoint(folder->mountPoint)) groups = groupsInOrder(*folder);
    if (groups.empty()) {
      // Unknown, advanced permissions, or nobody to ask: scanned whole.
      settle(id, std::nullopt, LIFETIME, now);
      // The entry is looked up again because settle() works on entries_ by id; it exists, so the
      // loop can step on from it.
      it = entries_.find(id);
      continue;
    }
    // The cut comes after the ordering, so the groups with the fewest permission bits are the ones
    // left out.
    if (groups.size() > MAX_GROUPS_ASKED) groups.resize(MAX_GROUPS_ASKED);
    std::string command;
    for (const auto& group : groups) {
      // With "&&" one failing question fails the whole command, and ended() then settles the
      // folder as a failure. The "--" keeps a group name that starts with a dash from being read
      // as an option.
      if (!command.empty()) command += " && ";
      // A group's name is searched for; the exact name is picked from the answer.
      command += occPrefix + " group:list --output=json -- " + quoteShellWord(group);
    }
    job_ = job::members;
    jobFolder_ = id;
    jobStarted_ = now;
    output_.clear();
    outputOverflow_ = overran_ = false;
    return command;
  }
  return std::nullopt;
}

std::optional<groupFolderMounts::clock::time_point> groupFolderMounts::deadline() const {
  // Once a job has overrun, its deadline is no longer reported, or the caller would keep waking
  // for a moment already past.
  if (job_ == job::none || overran_) return std::nullopt;
  return jobStarted_ + RESOLUTION_BOUND;
}

void groupFolderMounts::overran(clock::time_point now) {
  if (job_ == job::none || overran_) return;
  // job_ stays set until ended(), so no second command starts beside the overdue one. The entries
  // are settled now, which lets takeReady() release their scans. A failed list affects every
  // queued folder, a failed member question just its own.
  overran_ = true;
  if (job_ == job::listing)
    failQueued(now);
  else
    settle(jobFolder_, std::nullopt, RETRY_AFTER_FAILURE, now);
}

void groupFolderMounts::printed(std::string_view line) {
  if (job_ == job::none || outputOverflow_) return;
  if (output_.size() + line.size() > MAX_OUTPUT) {
    // Part of a JSON answer is useless, so the text is dropped, later lines are ignored and
    // ended() treats the run as failed.
    outputOverflow_ = true;
    output_.clear();
    return;
  }
  // The runner hands a line longer than its limit on in pieces, and JSON
  // needs no newline between values: the pieces are joined as they came.
  output_ += line;
}

void groupFolderMounts::ended(bool succeeded, clock::time_point now) {
  const job was = job_;
  // Cleared before the early returns below, so that commandToStart() can go on whatever the
  // outcome.
  job_ = job::none;
  const std::string output = std::move(output_);
  output_.clear();
  // overran() has already settled what this job was for, so a late answer is discarded, even a
  // good one.
  if (overran_ || was == job::none) return;
  const bool usable = succeeded && !outputOverflow_;
  if (was == job::listing) {
    auto listing = usable ? parseGroupFolderList(output) : std::nullopt;
    if (!listing) {
      failQueued(now);
      return;
    }
    listing_ = std::move(*listing);
    listedAt_ = now;
    return;
  }
  auto members = usable ? parseGroupMembers(output) : std::nullopt;
  if (!members) {
    settle(jobFolder_, std::nullopt, RETRY_AFTER_FAILURE, now);
    return;
  }
  // The list was dropped meanwhile (a view found stale): asked again.
  if (!listing_) return;
  const listedGroupFolder* folder = findFolder(*listing_, jobFolder_);
  // Finding no usable member is an answer and not a failure, so it is kept for the full LIFETIME.
  settle(jobFolder_, folder ? chooseView(*folder, *members) : std::nullopt, LIFETIME, now);
}

void groupFolderMounts::settle(const std::string& id, std::optional<groupFolderView> view, clock::duration lifetime,
                               clock::time_point now) {
  entry& settled = entries_[id];
  // Read before the reset wipes it: an entry queued on suspicion is remembered as rechecked, which
  // viewMayBeStale() relies on to stop asking.
  const bool stale = settled.staleSuspected;
  settled = entry{};
  settled.view = std::move(view);
  settled.resolved = true;
  settled.resolvedAt = now;
  settled.lifetime = lifetime;
  settled.recheckedAfterStale = stale;
}

void groupFolderMounts::failQueued(clock::time_point now) {
  // The ids are collected first because settle() modifies entries_, which should not happen while
  // walking it.
  std::vector<std::string> queued;
  for (const auto& [id, known] : entries_)
    if (!known.resolved) queued.push_back(id);
  for (const auto& id : queued) settle(id, std::nullopt, RETRY_AFTER_FAILURE, now);
}

bool groupFolderMounts::viewMayBeStale(const std::string& id, clock::time_point now) {
  auto it = entries_.find(id);
  // A fresh entry already rechecked after a suspicion is not asked again, which prevents an
  // endless round of asking and failing. False tells the caller that nothing was queued.
  if (it != entries_.end() && it->second.resolved && it->second.recheckedAfterStale && fresh(id, now)) return false;
  entry& queued = entries_[id];
  queued = entry{};
  queued.staleSuspected = true;
  // A renamed mount point shows only in a new list.
  listing_.reset();
  return true;
}

// Clearing the mark lets a later suspicion trigger a new check, even within the entry's lifetime.
void groupFolderMounts::viewHeld(const std::string& id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.recheckedAfterStale = false;
}

void groupFolderMounts::await(const std::string& target, const scanScope& scope, clock::time_point now) {
  // A target holds one waiting scan: a second call replaces the scope and starts the wait anew.
  waiting_.insert_or_assign(target, waitingScan{target, scope, now});
}

std::vector<groupFolderMounts::readyScan> groupFolderMounts::takeReady(clock::time_point now) {
  std::vector<readyScan> ready;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const entry* known = fresh(std::string(groupFolderId(it->first)), now);
    // Past WAIT_BOUND the scan is released without a view, so a slow or silent occ cannot hold it
    // for ever.
    if (!known && now - it->second.since < WAIT_BOUND) {
      ++it;
      continue;
    }
    ready.push_back({it->first, std::move(it->second.scope), known ? known->view : std::nullopt});
    it = waiting_.erase(it);
  }
  return ready;
}

// Removes the scan from the waiting ones, so takeReady() will not return it as well; nothing when
// the target has none.
std::optional<scanScope> groupFolderMounts::takeWaiting(const std::string& target) {
  auto it = waiting_.find(target);
  if (it == waiting_.end()) return std::nullopt;
  scanScope scope = std::move(it->second.scope);
  waiting_.erase(it);
  return scope;
}

std::vector<std::string> groupFolderMounts::waitingTargets() const {
  std::vector<std::string> targets;
  for (const auto& [target, scan] : waiting_) targets.push_back(target);
  return targets;
}

// The earliest moment at which overran() or takeReady() has work: a job due in 20 s and a scan
// whose wait ends in 5 s give 5 s. Nothing when neither is pending.
std::optional<groupFolderMounts::clock::time_point> groupFolderMounts::nextDeadline() const {
  std::optional<clock::time_point> next = deadline();
  for (const auto& [target, scan] : waiting_) {
    const auto bound = scan.since + WAIT_BOUND;
    if (!next || bound < *next) next = bound;
  }
  return next;
}
