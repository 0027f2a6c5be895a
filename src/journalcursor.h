#pragma once

#include <string_view>

/// True for a cursor as journalctl writes it, and nothing else:
/// "s=<id>;i=<n>;b=<id>;m=<n>;t=<n>;x=<n>", each id 32 and each n 1 to 16
/// lower-case hexadecimal digits. A saved position is outside input that
/// ends up in the follower's command line, so only this passes.
bool isJournalCursor(std::string_view text);
