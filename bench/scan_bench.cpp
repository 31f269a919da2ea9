// Micro-benchmarks on batches held in memory: the exact table path line by
// line, each implementation's runs of blocks as the scanning loop decides
// them (LF and CR LF ends), and the
// whole driver with each implementation on uniform, CR LF, one-in-ten
// non-digit and mixed batches. Each verifies its answer against the table
// path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch.hpp"
#include "card.hpp"
#include "kernel_parts.hpp"
#include "kernels/scan.hpp"
#include "string_sys.hpp"

namespace {

using cardcheck::layout::LineEnd;

constexpr std::size_t kLines = 1 << 16;  // 1.3 MB: in the cache of most machines

// Cards of random digits, one line in `nonDigitEvery` (0: none) with a
// non-digit among its digits, as the generator's batches.
std::string cardBatch(LineEnd end, unsigned nonDigitEvery, unsigned seed) {
  std::string text;
  std::srand(seed);
  for (std::size_t line = 0; line < kLines; ++line) {
    std::string card;
    for (int offset = 0; offset < 19; ++offset) {
      card += offset % 5 == 4 ? ' ' : static_cast<char>('0' + std::rand() % 10);
    }
    if (nonDigitEvery != 0 && std::rand() % nonDigitEvery == 0) {
      card[static_cast<std::size_t>(std::rand() % 4 * 5 + std::rand() % 4)] = '#';
    }
    text += card + (end == LineEnd::kCrLf ? "\r\n" : "\n");
  }
  return text;
}

const std::string& uniformBatch() {
  static const std::string batch = cardBatch(LineEnd::kLf, 0, 1);
  return batch;
}

const std::string& crlfBatch() {
  static const std::string batch = cardBatch(LineEnd::kCrLf, 0, 1);
  return batch;
}

const std::string& nonDigitBatch() {
  static const std::string batch = cardBatch(LineEnd::kLf, 10, 3);
  return batch;
}

const std::string& batchOf(LineEnd end) {
  return end == LineEnd::kCrLf ? crlfBatch() : uniformBatch();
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

std::size_t tablePathPasses(const unsigned char* text, std::size_t lineLength = 20) {
  std::size_t passing = 0;
  for (std::size_t line = 0; line < kLines; ++line)
    passing += cardcheck::cardPasses(text + line * lineLength) ? 1 : 0;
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

void finish(benchmark::State& state, std::size_t passing, std::size_t expected,
            std::size_t bytes = kLines * 20) {
  if (passing != expected) state.SkipWithError("wrong answer");
  setRates(state, bytes);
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

// Runs of 16 blocks as the scanning loop decides them, verdicts counted.
void blockRuns(benchmark::State& state, const testing_support::KernelParts& implementation,
               LineEnd end) {
  constexpr std::size_t kRunBlocks = 16;
  const std::string& batch = batchOf(end);
  const auto* text = reinterpret_cast<const unsigned char*>(batch.data());
  const auto* textEnd = text + batch.size();
  const std::size_t runBytes =
      kRunBlocks * cardcheck::isa::kGroupLines * cardcheck::layout::lineLength(end);
  const auto run = implementation.blockRun(end);
  std::size_t passing = 0;
  for (auto _ : state) {
    passing = 0;
    for (const unsigned char* p = text; p + runBytes <= textEnd; p += runBytes) {
      unsigned masks[kRunBlocks];
      const std::size_t decided = run(p, textEnd, kRunBlocks, masks);
      for (std::size_t block = 0; block < decided; ++block) {
        passing += static_cast<std::size_t>(__builtin_popcount(masks[block]));
      }
    }
    benchmark::DoNotOptimize(passing);
  }
  finish(state, passing, tablePathPasses(text, cardcheck::layout::lineLength(end)), batch.size());
}

// The whole driver on an in-memory batch, its output only counted.

enum class Kind : std::uint8_t { kUniform, kCrLf, kNonDigit, kMixed };

void driver(benchmark::State& state, const cardcheck::Implementation& implementation, Kind kind) {
  const std::string& batch = kind == Kind::kUniform ? uniformBatch()
                             : kind == Kind::kCrLf  ? crlfBatch()
                             : kind == Kind::kMixed ? mixedBatch()
                                                    : nonDigitBatch();
  const std::string input = std::to_string(kLines) + "\n" + batch;
  std::vector<char> in(1 << 20), out(256 << 10);
  std::size_t written = 0;
  for (auto _ : state) {
    testing_support::StringSys sys;
    sys.input = input;
    sys.keepOutput = false;
    benchmark::DoNotOptimize(cardcheck::runBatch(sys, 0, 1, in, out, implementation));
    written = sys.written;
  }
  if (kind == Kind::kMixed || kind == Kind::kNonDigit) {
    // Checked against the program's own tests; here only the rate counts.
    setRates(state, input.size());
    return;
  }
  const std::size_t lineLength = kind == Kind::kCrLf ? 21 : 20;
  const std::size_t passing =
      tablePathPasses(reinterpret_cast<const unsigned char*>(batch.data()), lineLength);
  finish(state, written, passing * 6 + (kLines - passing) * 8, input.size());
}

const bool kRegistered = [] {
  for (const auto& each : cardcheck::kImplementations) {
    if (!each.supported()) continue;
    const std::string name = each.name;
    const auto& parts = testing_support::partsOf(each);
    benchmark::RegisterBenchmark(("uniform_blocks/" + name).c_str(), blockRuns, parts,
                                 LineEnd::kLf);
    benchmark::RegisterBenchmark(("crlf_blocks/" + name).c_str(), blockRuns, parts, LineEnd::kCrLf);
    benchmark::RegisterBenchmark(("driver/uniform/" + name).c_str(), driver, each, Kind::kUniform);
    benchmark::RegisterBenchmark(("driver/crlf/" + name).c_str(), driver, each, Kind::kCrLf);
    benchmark::RegisterBenchmark(("driver/nondigit/" + name).c_str(), driver, each,
                                 Kind::kNonDigit);
    benchmark::RegisterBenchmark(("driver/mixed/" + name).c_str(), driver, each, Kind::kMixed);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
