// Fuzz target for the scan command. The input is a target name, cut at its
// first NUL byte as the journal watcher cuts every name. Property: the
// command decodes to exactly the words that docker is meant to get, with the
// name as one argument, whatever bytes it holds. The decoder is the test's own
// (shellwords.h); the first input and every 4096th after it also go through
// the real /bin/sh, with the recording docker stand-in first on PATH, and the
// argv it records must be the same words.

#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configfilemanager.h"
#include "fuzzsupport.h"
#include "occcommand.h"
#include "recordedshell.h"
#include "scancommand.h"
#include "shellwords.h"

namespace {

using Words = std::vector<std::string>;

const configfilemanager& store() {
  static const configfilemanager config(std::string(CONTAINER_NAME_KEY) + "=web\n");
  return config;
}

// The words docker must get for `name`, worked out from the documented rules
// without the code under test.
Words expectedWords(std::string name) {
  Words words = {"docker", "exec", "--user", "www-data", "web", "/var/www/html/occ"};
  std::string argument;
  // A group folder is exactly "__groupfolders/" and one or more digits.
  const std::string prefix = "__groupfolders/";
  const bool groupFolder = name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
  if (groupFolder) {
    argument = name.substr(prefix.size());
    words.insert(words.end(), {"groupfolder:scan", "--"});
  } else {
    argument = name;
    words.push_back("files:scan");
  }
  // A final newline ends the command line and never reaches occ.
  if (!argument.empty() && argument.back() == '\n') argument.pop_back();
  words.push_back(groupFolder ? argument : "--path=" + argument);
  return words;
}

// Runs `command` through /bin/sh -c and returns the argv, with "docker" in
// front, that the docker stand-in recorded; nothing when sh failed or docker
// did not run exactly once.
std::optional<Words> runThroughShell(const std::string& command) {
  RecordedShellRun run = runWithRecordingDocker(command, scratchDir());
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || run.dockerArgvs.size() != 1)
    return std::nullopt;
  Words words = {"docker"};
  words.insert(words.end(), run.dockerArgvs.front().begin(), run.dockerArgvs.front().end());
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned long inputs = 0;
  std::string name(reinterpret_cast<const char*>(data), size);
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));

  const std::string command = wholeTargetScanCommand(name, store());
  const Words expected = expectedWords(name);
  if (decodeShellWords(command) != expected)
    failProperty("the command does not decode to the expected words");
  if (inputs++ % 4096 == 0 && runThroughShell(command) != expected)
    failProperty("/bin/sh gave docker other words than expected");
  return 0;
}
