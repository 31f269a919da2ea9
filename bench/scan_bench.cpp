// Micro-benchmarks on batches held in memory: the exact table path line by
// line, each implementation's uniform-block check, and the whole driver
// with each implementation. Each verifies its answer against the table path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch.hpp"
#include "card.hpp"
#include "scan.hpp"
#include "string_sys.hpp"

namespace {

constexpr std::size_t kLines = 1 << 16;  // 1.3 MB: in the cache of most machines

const std::string& uniformBatch() {
  static const std::string batch = [] {
    std::string text;
    std::srand(1);
    for (std::size_t line = 0; line < kLines; ++line) {
      for (int offset = 0; offset < 19; ++offset) {
        text += offset % 5 == 4 ? ' ' : static_cast<char>('0' + std::rand() % 10);
      }
      text += '\n';
    }
    return text;
  }();
  return batch;
}

// Cards with trailing text of 0 to 40 characters, one line in 16 short and
// one in 16 with a non-digit, as the generator's mixed batch.
const std::string& mixedBatch() {
  static const std::string batch = [] {
    std::string text;
    std::srand(2);
    for (std::size_t line = 0; line < kLines; ++line) {
      std::string card;
      for (int offset = 0; offset < 19; ++offset) {
        card += offset % 5 == 4 ? '-' : static_cast<char>('0' + std::rand() % 10);
      }
      const int shape = std::rand() % 16;
      if (shape == 0) card.resize(static_cast<std::size_t>(std::rand() % 19));
      if (shape == 1) card[static_cast<std::size_t>(std::rand() % 19)] = '#';
      card += std::string(static_cast<std::size_t>(std::rand() % 41), 'x');
      text += card + '\n';
    }
    return text;
  }();
  return batch;
}

std::size_t tablePathPasses(const unsigned char* text) {
  std::size_t passing = 0;
  for (std::size_t line = 0; line < kLines; ++line)
    passing += cardcheck::cardPasses(text + line * 20) ? 1 : 0;
  return passing;
}

// Lines per second, bytes per second and the time per line.
void setRates(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(kLines),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void finish(benchmark::State& state, std::size_t passing, std::size_t expected) {
  if (passing != expected) state.SkipWithError("wrong answer");
  setRates(state, kLines * 20);
}

void tablePath(benchmark::State& state) {
  const auto* text = reinterpret_cast<const unsigned char*>(uniformBatch().data());
  std::size_t passing = 0;
  for (auto _ : state) {
    passing = tablePathPasses(text);
    benchmark::DoNotOptimize(passing);
  }
  finish(state, passing, tablePathPasses(text));
}
BENCHMARK(tablePath);

void uniformBlocks(benchmark::State& state, const cardcheck::Implementation& implementation) {
  const auto* text = reinterpret_cast<const unsigned char*>(uniformBatch().data());
  std::size_t passing = 0;
  for (auto _ : state) {
    passing = 0;
    for (std::size_t line = 0; line < kLines; line += implementation.blockLines) {
      passing += static_cast<std::size_t>(
          __builtin_popcount(static_cast<unsigned>(implementation.uniformBlock(text + line * 20))));
    }
    benchmark::DoNotOptimize(passing);
  }
  finish(state, passing, tablePathPasses(text));
}

// The whole driver on an in-memory batch, its output only counted.

void driver(benchmark::State& state, const cardcheck::Implementation& implementation, bool mixed) {
  const std::string input = std::to_string(kLines) + "\n" + (mixed ? mixedBatch() : uniformBatch());
  std::vector<char> in(1 << 20), out(256 << 10);
  std::size_t written = 0;
  for (auto _ : state) {
    testing_support::StringSys sys;
    sys.input = input;
    sys.keepOutput = false;
    benchmark::DoNotOptimize(cardcheck::runBatch(sys, 0, 1, in, out, implementation));
    written = sys.written;
  }
  if (mixed) {
    // Checked against the program's own tests; here only the rate counts.
    setRates(state, input.size());
    return;
  }
  const std::size_t passing =
      tablePathPasses(reinterpret_cast<const unsigned char*>(uniformBatch().data()));
  finish(state, written, passing * 6 + (kLines - passing) * 8);
}

const bool kRegistered = [] {
  for (const auto& each : cardcheck::kImplementations) {
    if (!each.supported()) continue;
    benchmark::RegisterBenchmark((std::string("uniform_block/") + each.name).c_str(), uniformBlocks,
                                 each);
    benchmark::RegisterBenchmark((std::string("driver/uniform/") + each.name).c_str(), driver, each,
                                 false);
    benchmark::RegisterBenchmark((std::string("driver/mixed/") + each.name).c_str(), driver, each,
                                 true);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
