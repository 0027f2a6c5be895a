#pragma once

#include <string>
#include <string_view>

/// Returns `word` as one POSIX shell word that the shell takes literally,
/// whatever bytes it holds: enclosed in single quotes, each single quote
/// inside written as '\''.
std::string quoteShellWord(std::string_view word);
