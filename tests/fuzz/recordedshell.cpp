#include "recordedshell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

RecordedShellRun runWithRecordingDocker(const std::string& command, const std::string& workDir) {
  std::string log = (std::filesystem::temp_directory_path() / "quillmere-docker-log-XXXXXX").string();
  if (mkdtemp(log.data()) == nullptr) std::abort();

  // The shell gets just these two variables and inherits nothing from the fuzzer's environment.
  std::string pathVar = std::string("PATH=") + QUILLMERE_DOCKER_STANDIN_DIR + ":/usr/bin:/bin";
  std::string logVar = "QUILLMERE_DOCKER_LOG=" + log + "/docker.log";
  char* envp[] = {pathVar.data(), logVar.data(), nullptr};
  std::string script = "cd " + workDir + " || exit 99\n" + command;
  char sh[] = "sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, script.data(), nullptr};

  RecordedShellRun run;
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp) != 0) std::abort();
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }

  // The stand-in's begin records: "B <pid> <mono> <real> <program> <length>\n"
  // and <length> bytes of NUL-ended arguments; end records are one line.
  std::ifstream in(log + "/docker.log", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t newline = bytes.find('\n', at);
    if (newline == std::string::npos) std::abort();
    const std::string header = bytes.substr(at, newline - at);
    at = newline + 1;
    if (header[0] != 'B') continue;
    const std::size_t length = std::stoul(header.substr(header.rfind(' ') + 1));
    const std::string arguments = bytes.substr(at, length);
    // Skips by length, not to the next newline, since an argument may itself hold newlines.
    at += length;
    auto& words = run.dockerArgvs.emplace_back();
    // Each NUL ends one word, so empty arguments survive: "a\0\0b\0" gives "a", "" and "b".
    for (std::size_t start = 0, end; (end = arguments.find('\0', start)) != std::string::npos; start = end + 1)
      words.push_back(arguments.substr(start, end - start));
  }
  std::filesystem::remove_all(log);
  return run;
}
