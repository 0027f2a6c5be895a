#pragma once

// A small decoder of POSIX shell command lines, written for the tests: it
// turns one simple command made only of literal words into those words, the
// way /bin/sh would pass them to the program. It knows blanks, single quotes,
// double quotes without expansions, backslash escapes, line continuations and
// the newline that ends the command. Anything that would make the shell do
// more than run one program with literal words (an unquoted operator, an
// expansion, a glob, a comment, a tilde, an assignment, a second command or an
// unterminated quote, or a NUL byte) gives nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::optional<std::vector<std::string>> decodeShellWords(std::string_view line);
