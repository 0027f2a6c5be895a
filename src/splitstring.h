#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Cuts `text` into the fields between occurrences of `delimiter`, in order.
/// Empty fields between delimiters and before a leading delimiter are kept;
/// a trailing delimiter yields no empty field after it, and the empty text
/// yields no field at all. Nothing is trimmed. Safe from any thread.
std::vector<std::string> splitString(std::string_view text, char delimiter);
