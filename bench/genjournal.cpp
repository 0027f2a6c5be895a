// Writes generated journal lines to standard output.
//
//   bench_genjournal LINES TARGETS [distinct]
//
// Each line names one of TARGETS scan targets, chosen at random with a fixed
// seed, or with "distinct" target i for line i (so LINES <= TARGETS gives
// LINES different targets).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auditline.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LINES TARGETS [distinct]\n", argv[0]);
    return 2;
  }
  const unsigned long lines = std::strtoul(argv[1], nullptr, 10);
  const auto targets = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool distinct = argc > 3 && std::string(argv[3]) == "distinct";
  if (targets == 0) return 2;

  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  benchRng rng(20240611);
  for (unsigned long i = 0; i < lines; ++i) {
    const std::uint32_t k = distinct ? static_cast<std::uint32_t>(i % targets) : rng.below(targets);
    const std::string line = auditLine(rng, benchTarget(k), static_cast<std::uint32_t>(8 * 3600 + i / 200));
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
