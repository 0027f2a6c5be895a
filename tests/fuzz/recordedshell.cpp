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

  std::string pathVar = std::string("PATH=") + QUILLMERE_STANDINS_DIR + ":/usr/bin:/bin";
  std::string logVar = "QUILLMERE_DOCKER_LOG=" + log;
  char* envp[] = {pathVar.data(), logVar.data(), nullptr};
  std::string script = "cd " + workDir + " || exit 99\n" + command;
  char sh[] = "sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, script.data(), nullptr};

  RecordedShellRun run;
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp) != 0) std::abort();
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }

  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    if (entry.path().extension() != ".argv") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto& words = run.dockerArgvs.emplace_back();
    for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      words.push_back(bytes.substr(start, end - start));
  }
  std::filesystem::remove_all(log);
  return run;
}
