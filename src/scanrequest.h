#pragma once

#include <string>

#include "scanscope.h"

/// What the marks of one target since its last scan started ask for. Marks
/// fold into one request, and a failed scan's request folds into its retry,
/// so nothing a line asked for is forgotten until a scan that covers it has
/// succeeded.
struct scanRequest {
  /// The part of the target's storage that the scan must cover; empty until
  /// a mark asks for something.
  scanScope scope;

  /// Folds a later request into this one.
  void merge(const scanRequest& later) { scope.merge(later.scope); }
};

/// A marked target with what its marks ask for.
struct markedTarget {
  std::string name;
  scanRequest request;
};
