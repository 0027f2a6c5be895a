#pragma once

#include <chrono>
#include <string>
#include <string_view>

/// Whether the companion app is there in Nextcloud, as `occ app:list` says.
enum class companionAppState { enabled, disabled, notInstalled, unknown };

/// Reads the state from `occ app:list --output=json`'s output: the app's
/// name under "disabled", under "enabled", or nowhere.
companionAppState companionAppStateFrom(std::string_view appList);

/// Runs `occPrefix app:list --output=json` and reads it, waiting at most
/// `bound`: unknown when occ fails or takes longer. occ prints the same
/// "no commands defined in the quillmere namespace" for an app disabled and
/// one removed; this tells the two apart.
companionAppState readCompanionAppState(const std::string& occPrefix, std::chrono::milliseconds bound);

/// "disabled", "not installed", "enabled", or for unknown "not installed or
/// not enabled".
std::string_view describeCompanionAppState(companionAppState state);
