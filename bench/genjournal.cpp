// Writes generated journal lines to standard output.
//
//   bench_genjournal LINES TARGETS [distinct|export]
//
// Each line names one of TARGETS scan targets, chosen at random with a fixed
// seed, or with "distinct" target i for line i (so LINES <= TARGETS gives
// LINES different targets). With "export", the same lines as journalctl's
// export output prints them for a follower started at a saved cursor: first
// that entry, which names no target (its cursor is BENCH_START_CURSOR), then
// one entry per line with its __CURSOR and the line's message as MESSAGE.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "generatedlines.h"

namespace {

// One entry of export output; `index` makes its cursor unique.
void writeExportEntry(unsigned long index, std::string_view message) {
  std::printf(
      "__CURSOR=s=0123456789abcdef0123456789abcdef;i=%lx;b=fedcba9876543210fedcba9876543210;m=%lx;"
      "t=%lx;x=%016lx\n__REALTIME_TIMESTAMP=%lu\n_SYSTEMD_UNIT=smbd.service\nSYSLOG_IDENTIFIER=smbd_audit\n"
      "MESSAGE=",
      index + 1, 1000 * index + 7, 1760000000000000UL + index, index * 2654435761UL,
      1760000000000000UL + index);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputs("\n\n", stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LINES TARGETS [distinct]\n", argv[0]);
    return 2;
  }
  const unsigned long lines = std::strtoul(argv[1], nullptr, 10);
  const auto targets = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool distinct = argc > 3 && std::string(argv[3]) == "distinct";
  const bool exportForm = argc > 3 && std::string(argv[3]) == "export";
  if (targets == 0) return 2;

  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  benchRng rng(20240611);
  if (exportForm) writeExportEntry(0, "smbd starting");
  for (unsigned long i = 0; i < lines; ++i) {
    const std::uint32_t k = distinct ? static_cast<std::uint32_t>(i % targets) : rng.below(targets);
    const std::string line = auditLine(rng, benchTarget(k), static_cast<std::uint32_t>(8 * 3600 + i / 200));
    if (exportForm) {
      // The message is the line without the syslog prefix and the newline.
      std::string_view message(line);
      message.remove_prefix(message.find(": ") + 2);
      message.remove_suffix(1);
      writeExportEntry(i + 1, message);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
