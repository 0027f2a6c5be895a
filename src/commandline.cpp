/*
 * Maps the argument list to one mode and supplies the fixed usage and version texts. Options are
 * matched by their exact text and no state is kept: an unknown option, an empty one or a second
 * argument is misuse, so a mistyped call does not start the service.
 */
#include "commandline.h"

#include <string>

commandLineMode parseCommandLine(int argc, const char* const* argv) {
  // Covers argc 0 as well, so argv[1] is read only when it exists.
  if (argc <= 1) return commandLineMode::serve;
  if (argc > 2) return commandLineMode::misuse;
  const std::string_view argument = argv[1];
  if (argument == "--check") return commandLineMode::check;
  if (argument == "--version") return commandLineMode::version;
  if (argument == "--help") return commandLineMode::help;
  return commandLineMode::misuse;
}

std::string_view usageText() {
  return "Usage: quillmere [--check | --version | --help]\n"
         "Makes Nextcloud rescan what changes over SMB: follows smbd's journal and runs occ's scan\n"
         "for each target it names. Reads ./quillmere.config (see quillmere(8)).\n"
         "\n"
         "  (no option)  run the service\n"
         "  --check      check the configuration, the journal, the state file's directory, the data\n"
         "               directory and the occ command once, one line per check; exit 0 if all pass\n"
         "  --version    print the version\n"
         "  --help       print this text\n";
}

std::string_view versionText() { return QUILLMERE_VERSION; }
