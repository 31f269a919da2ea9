// cardcheck: reads a count and that many card lines on standard input and
// writes "Valid" or "Invalid" for each, by the Luhn (mod 10) checksum.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "batch.hpp"

namespace {

// Page-aligned: when the kernel's copy has source and destination 1 to 31
// bytes apart within a page, read(2) was measured 3.3x slower.
alignas(4096) char inputBuffer[cardcheck::kInputBlock];
char outputBuffer[cardcheck::kOutputBlock];

// One line naming the failure; never any card data. A function of its own,
// so that its buffer is not part of main's frame beside the driver's (no
// frame of the program may exceed 1 KiB: small stacks).
[[gnu::noinline]] void reportFailure(const cardcheck::IoFailure& failure) {
  char message[256];
  const int length = std::snprintf(message, sizeof message, "cardcheck: %s error: %s\n",
                                   failure.operation, std::strerror(failure.error));
  if (length > 0) {
    cardcheck::writeStandardError(message, std::min(sizeof message - 1, std::size_t(length)));
  }
}

}  // namespace

int main() {
  using cardcheck::kStandardInput;
  using cardcheck::kStandardOutput;
  // The backend's own preparation (io/platform.hpp): Linux enlarges pipes.
  cardcheck::prepareStandardStreams();
  cardcheck::SystemSys sys;
  const cardcheck::ParallelPlan plan = cardcheck::parallelPlanFor(kStandardInput, kStandardOutput);
  // Nothing is mapped: on one thread read(2) into the input buffer was
  // faster than mapped windows on every batch shape (pinned on an AMD Zen 5
  // VM, 10M lines, 0.85x of their time uniform, 0.81x CR LF, 0.83x with
  // non-digits, 0.89x mixed; page faults cost more there than the copy),
  // and the threads read at offsets (parallel/chunk_reads.hpp). Buffers of
  // 128 KiB to 1 MiB read alike.
  const cardcheck::IoFailure failure =
      cardcheck::runBatch(sys, kStandardInput, kStandardOutput, inputBuffer, outputBuffer,
                          cardcheck::bestImplementation(), plan);
  if (!failure) return 0;
  reportFailure(failure);
  return 1;
}
