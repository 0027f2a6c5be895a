/*
 * Gives each journal line its scan scope, and replaces the scope of a copy's write by the merged
 * scopes of files the same target created earlier. Lines must therefore come in journal order.
 */
#include "serversidecopy.h"

#include <algorithm>

#include "auditline.h"

scanScope serverSideCopies::scopeOf(std::string_view line, const std::string& target,
                                    std::string_view dataDirectory) {
  scanScope scope = scanScope::fromJournalLine(line, target, dataDirectory);
  if (dataDirectory.empty()) return scope;
  const auditLineReading reading = readAuditLine(line);
  if (reading.what == auditLineReading::kind::serverSideCopy) {
    auto known = created.find(target);
    if (known == created.end()) return scope;
    scanScope destinations;
    for (const auto& file : known->second) destinations.merge(file);
    return destinations;
  }
  // A file created as itself: a copy's destination, or any other new file.
  if (reading.what == auditLineReading::kind::change && reading.pathCount == 1 &&
      reading.paths[0].role == pathRole::created && scope.isEntry()) {
    auto& files = created[target];
    // A scope already held keeps its place, so a fifth distinct one drops whichever was added
    // first.
    if (std::find(files.begin(), files.end(), scope) == files.end()) {
      files.push_back(scope);
      if (files.size() > REMEMBERED) files.pop_front();
    }
  }
  return scope;
}
