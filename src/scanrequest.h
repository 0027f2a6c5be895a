#pragma once

#include <string>

#include "journalposition.h"
#include "scanscope.h"

/// What the marks of one target since its last scan started ask for. Marks
/// fold into one request, and a failed scan's request folds into its retry,
/// so nothing a line asked for is forgotten until a scan that covers it has
/// succeeded.
struct scanRequest {
  /// The part of the target's storage that the scan must cover; empty until
  /// a mark asks for something.
  scanScope scope;
  /// The oldest journal entry behind the request that no successful scan
  /// has settled yet; empty without a state file.
  journalSpan span;

  /// Folds a later request into this one.
  void merge(const scanRequest& later) {
    scope.merge(later.scope);
    span.merge(later.span);
  }
};

/// A marked target with what its marks ask for.
struct markedTarget {
  std::string name;
  scanRequest request;
};
