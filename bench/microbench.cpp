// Micro-benchmarks of the per-line work and the ledger's hand-out.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "generatedlines.h"
#include "auditline.h"
#include "scanscope.h"
#include "output.h"
#include "scanledger.h"
#include "splitstring.h"
#include "usermanager.h"

namespace {

// A typical line of the throughput input.
std::string typicalLine() {
  benchRng rng(1);
  return auditLine(rng, benchTarget(7), 30000);
}

// Registers `count` targets with "User added the list: " sent to /dev/null,
// so that the benchmark's own report stays readable.
void registerTargets(userManager& registry, std::uint32_t count) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  forgetOutputDescriptor(1);
  for (std::uint32_t k = 0; k < count; ++k) registry.addUser(benchTarget(k));
  dup2(saved, 1);
  forgetOutputDescriptor(1);
  close(null);
  close(saved);
}

void splitStringOfAuditLine(benchmark::State& state) {
  const std::string line = typicalLine();
  for (auto _ : state) benchmark::DoNotOptimize(splitString(line, '|'));
}
BENCHMARK(splitStringOfAuditLine);

void targetFromAuditLine(benchmark::State& state) {
  const std::string line = typicalLine();
  for (auto _ : state) benchmark::DoNotOptimize(targetFromJournalLine(line));
}
BENCHMARK(targetFromAuditLine);

// What NEXTCLOUD_DATA_DIRECTORY adds to each line: its scope, folded into
// the target's pending one.
void scopeOfAuditLine(benchmark::State& state) {
  const std::string line = typicalLine();
  const std::string target = benchTarget(7);
  scanScope pending;
  for (auto _ : state) {
    pending.merge(scanScope::fromJournalLine(line, target, "/srv/nextcloud/data"));
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(scopeOfAuditLine);

// The watcher's whole mark of a known target: the registry's look-up and
// the ledger's fold into the scan it already waits for.
void markKnownTarget(benchmark::State& state) {
  userManager registry;
  const auto targets = static_cast<std::uint32_t>(state.range(0));
  registerTargets(registry, targets);
  scanLedger ledger(scanSettings{});
  const std::string name = benchTarget(targets / 2);
  const scanRequest request{scanScope::wholeTarget(), {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.addUser(name));
    ledger.mark(name, request);
  }
}
BENCHMARK(markKnownTarget)->Arg(50)->Arg(10000);

// The loop's hand-out of 10^4 marked targets, one scan each.
void startBatchOfManyTargets(benchmark::State& state) {
  scanSettings settings;
  settings.concurrency = 10000;
  const scanRequest request{scanScope::wholeTarget(), {}};
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<scanLedger>(settings);
    for (std::uint32_t k = 0; k < 10000; ++k) ledger->mark(benchTarget(k), request);
    state.ResumeTiming();
    while (auto scan = ledger->startNext()) benchmark::DoNotOptimize(scan);
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(startBatchOfManyTargets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
