#pragma once

#include <string>

#include "configfilemanager.h"
#include "groupfoldermounts.h"

class scanScope;

/// The shell command line that rescans the whole of target `name`: the occ
/// command (occCommandPrefix) and `files:scan --path=<name>`, or for a
/// group folder's key `groupfolder:scan -- <id>`, its id as groupFolderId()
/// reads it. The name reaches occ as exactly one argument and can never be
/// taken as shell code or as an option; a final newline stays outside the
/// quotes.
std::string wholeTargetScanCommand(const std::string& name, const configfilemanager& config);

/// The command line that scans what `scope` covers of `name`. The names of
/// occ's scans of everything (everythingScanCommand) give their command. A
/// scope that is a path of this same name's files (scanScope::isPathOf) gives
/// for each of its scans (scanScope::scans()) `occ files:scan
/// --path='<nextcloud path>'`, followed by ` --shallow` when that scan is
/// shallow, the path quoted as one shell word, joined by " && "; any other scope
/// (empty, whole target, or gathered for another name) gives exactly
/// wholeTargetScanCommand(name).
/// A group folder's path scope is scanned through `view`, a member's view of
/// the folder (groupfoldermounts.h): each scan's path is
/// `/<member>/files/<mount point>/<path>`, so that its etag and size move up
/// to the folder's root; without a view, the folder is scanned whole.
std::string scanCommand(const std::string& name, const scanScope& scope, const configfilemanager& config,
                        const groupFolderView* view = nullptr);
