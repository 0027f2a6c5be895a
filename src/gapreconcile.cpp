/*
 * Folds waiting journal gaps into one batch of whole scans and tracks its end through two sets
 * that never share a target: scans still awaited and targets in retry.
 */
#include "gapreconcile.h"

#include <stdexcept>
#include <utility>

#include "output.h"

namespace {

std::string counted(std::size_t count, const char* thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

}  // namespace

std::vector<markedTarget> gapReconcile::start(const std::vector<std::string>& known) {
  // Emptied before the scans are asked for, so a gap found from here on waits for the next
  // reconcile.
  const journalGap gap = std::exchange(waiting_, {});
  const scanRequest request{scanScope::wholeTarget(), {}};
  std::vector<markedTarget> marks;
  marks.reserve(known.size() + 2);
  for (const auto& name : known) marks.push_back({name, request});
  if (everything_) {
    marks.push_back({std::string(EVERY_USER_TARGET), request});
    marks.push_back({std::string(EVERY_GROUPFOLDER_TARGET), request});
  }
  // A retrying target still gets its mark but is not awaited; if all are retrying, no reconcile
  // counts as running afterwards.
  for (const auto& mark : marks)
    if (retrying_.count(mark.name) == 0) outstanding_.insert(mark.name);

  std::string line = "Journal gap: ";
  for (std::size_t i = 0; i < gap.causes.size(); ++i) line += (i == 0 ? "" : ", ") + gap.causes[i];
  if (gap.dropped > 0) line += "; " + counted(gap.dropped, "line") + " lost";
  line += "; reconciling with whole scans of " + counted(known.size(), "target");
  if (everything_) line += " and occ's scans of every user and every group folder";
  printWarning(line);
  return marks;
}

void gapReconcile::scanEnded(const std::string& target, scanOutcome outcome) {
  outstanding_.erase(target);
  if (outcome == scanOutcome::failed || outcome == scanOutcome::cutShort) {
    retrying_.insert(target);
  } else {
    retrying_.erase(target);
  }
}
