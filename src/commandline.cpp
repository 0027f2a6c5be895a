/*
 * Turns the program's arguments into a mode and a configuration path, and supplies the help and
 * version texts. parseCommandLine() and configFilePath() both read a leading --config through
 * readConfigOption(), so they agree on it, need no order between them and share no state. The help
 * text takes its list of keys from configTable().
 */
#include "commandline.h"

#include "configtable.h"

namespace {

constexpr std::string_view CONFIG_OPTION = "--config";

// How many arguments after the program's name a leading --config takes (0,
// 1 for "--config=FILE", 2 for "--config FILE"), and the file it names;
// nothing when it is malformed.
struct configOption {
  int arguments = 0;
  std::string path = DEFAULT_CONFIG_FILE_PATH;
  bool malformed = false;
};

// Looks at the first argument only. In "--check --config f" the option is not consumed, so three
// arguments remain and parseCommandLine() reports misuse.
configOption readConfigOption(int argc, const char* const* argv) {
  configOption option;
  if (argc <= 1) return option;
  const std::string_view first = argv[1];
  if (first == CONFIG_OPTION) {
    if (argc <= 2 || std::string_view(argv[2]).empty()) return {0, {}, true};
    return {2, argv[2], false};
  }
  // "--configure" passes the prefix test but has no '=' next: it counts as no --config at all, and
  // parseCommandLine() then rejects it as an unknown argument.
  if (first.starts_with(CONFIG_OPTION) && first.size() > CONFIG_OPTION.size() &&
      first[CONFIG_OPTION.size()] == '=') {
    std::string_view path = first.substr(CONFIG_OPTION.size() + 1);
    if (path.empty()) return {0, {}, true};
    return {1, std::string(path), false};
  }
  return option;
}

}  // namespace

commandLineMode parseCommandLine(int argc, const char* const* argv) {
  const configOption option = readConfigOption(argc, argv);
  if (option.malformed) return commandLineMode::misuse;
  // For "--config f --check", argc is 4 and two arguments are consumed: one is left, at argv[3].
  // An argc of 0 gives -1, which counts as nothing left.
  const int rest = argc - 1 - option.arguments;
  if (rest <= 0) return commandLineMode::serve;
  if (rest > 1) return commandLineMode::misuse;
  const std::string_view argument = argv[1 + option.arguments];
  if (argument == "--check") return commandLineMode::check;
  if (argument == "--version") return commandLineMode::version;
  if (argument == "--help") return commandLineMode::help;
  return commandLineMode::misuse;
}

std::string configFilePath(int argc, const char* const* argv) { return readConfigOption(argc, argv).path; }

const std::string& usageText() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::string text = [] {
    std::string usage =
        "Usage: quillmere [--check | --version | --help]\n"
        "       quillmere --config FILE [--check]\n"
        "       quillmere rescan TARGET [PATH]\n"
        "Makes Nextcloud rescan what changes over SMB: follows smbd's journal and runs occ's scan\n"
        "for each target it names. Reads ./quillmere.config, or FILE (see quillmere(8)).\n"
        "\n"
        "  (no option)  run the service\n"
        "  --check      check the configuration, the journal, the state file's directory, the data\n"
        "               directory, the Samba shares and the occ command once, one line per check;\n"
        "               exit 0 if all pass\n"
        "  --config FILE  read the configuration from FILE\n"
        "  --version    print the version\n"
        "  --help       print this text\n"
        "  rescan TARGET [PATH]  have the running service scan TARGET (a user, or\n"
        "               __groupfolders/ID), or only PATH of a user's files, through its scheduler:\n"
        "               run as root or in the service's group (socket /run/quillmere/rescan.socket)\n"
        "\n"
        "The keys of the configuration (KEY=value, one a line):\n";
    for (const auto& key : configTable()) {
      usage += "  ";
      usage += key.name;
      usage += "\n      ";
      usage += key.help;
      // A key with an empty default gets no "(default: )" note.
      if (!key.defaultValue.empty()) {
        usage += " (default: ";
        usage += key.defaultValue;
        usage += ")";
      }
      usage += "\n";
    }
    return usage;
  }();
  return text;
}

std::string_view versionText() { return QUILLMERE_VERSION; }
