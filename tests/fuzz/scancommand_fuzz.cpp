// Fuzz target for the scan command. The input is a target name, cut at its
// first NUL byte as the journal watcher cuts every name. Property: the
// command decodes to exactly the words that docker is meant to get, with the
// name as one argument, whatever bytes it holds. The decoder is the test's own
// (shellwords.h); the first input and every 4096th after it also go through
// the real /bin/sh, with the recording docker stand-in first on PATH, and the
// argv it records must be the same words.

#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configfilemanager.h"
#include "fuzzsupport.h"
#include "shellwords.h"
#include "usermanager.h"

extern char** environ;

namespace {

using Words = std::vector<std::string>;

configfilemanager& store() {
  static std::unique_ptr<configfilemanager> config = [] {
    const std::string path = scratchDir() + "/quillmere.config";
    std::ofstream(path, std::ios::binary) << CONTAINER_NAME_KEY << "=web\n";
    CapturedFd out(1);
    return std::make_unique<configfilemanager>(path);
  }();
  return *config;
}

// The words docker must get for `name`, worked out from the documented rules
// without the code under test.
Words expectedWords(std::string name) {
  Words words = {"docker", "exec", "--user", "www-data", "web", "/var/www/html/occ"};
  std::string argument;
  const bool groupFolder = name.find("__groupfolder") != std::string::npos;
  if (groupFolder) {
    // The id is the text after the last "/", not counting one final "/".
    std::string_view key = name;
    if (key.back() == '/') key.remove_suffix(1);
    std::size_t slash = key.rfind('/');
    argument = std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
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
// front, that the docker stand-in recorded; nothing when docker did not run
// exactly once.
std::optional<Words> runThroughShell(const std::string& command) {
  const std::string log = scratchDir() + "/docker-log";
  std::filesystem::remove_all(log);
  std::filesystem::create_directory(log);
  std::string pathVar = std::string("PATH=") + QUILLMERE_STANDINS_DIR + ":/usr/bin:/bin";
  std::string logVar = "QUILLMERE_DOCKER_LOG=" + log;
  char* envp[] = {pathVar.data(), logVar.data(), nullptr};
  std::string script = "cd " + scratchDir() + " || exit 99\n" + command;
  char sh[] = "sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, script.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp) != 0) failProperty("cannot run /bin/sh");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::vector<Words> records;
  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    if (entry.path().extension() != ".argv") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Words words = {"docker"};
    for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      words.push_back(bytes.substr(start, end - start));
    records.push_back(std::move(words));
  }
  if (records.size() != 1) return std::nullopt;
  return records.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned long inputs = 0;
  std::string name(reinterpret_cast<const char*>(data), size);
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));

  const std::string command = userManager::getScanCommandFromUser(name, store());
  const Words expected = expectedWords(name);
  if (decodeShellWords(command) != expected)
    failProperty("the command does not decode to the expected words");
  if (inputs++ % 4096 == 0 && runThroughShell(command) != expected)
    failProperty("/bin/sh gave docker other words than expected");
  return 0;
}
