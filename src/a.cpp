// cardcheck: reads a count and that many card lines on standard input and
// writes "Valid" or "Invalid" for each, by the Luhn (mod 10) checksum.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "batch.hpp"

namespace {

// Page-aligned: when the kernel's copy has source and destination 1 to 31
// bytes apart within a page, read(2) was measured 3.3x slower.
alignas(4096) char inputBuffer[cardcheck::kInputBlock];
char outputBuffer[cardcheck::kOutputBlock];

}  // namespace

int main() {
  // Through a pipe, the default 64 KiB pipe buffer dominates: every 64 KiB
  // of verdicts costs a pair of context switches. A larger buffer took the
  // piped run from about 7x to about 2x the time of `wc -l`. Failure only
  // costs speed.
  cardcheck::enlargePipe(STDOUT_FILENO);
  // A pipe on standard input hands out 64 KiB per read unless enlarged.
  cardcheck::enlargePipe(STDIN_FILENO);
  cardcheck::PosixSys sys;
  const cardcheck::IoFailure failure = cardcheck::runBatch(
      sys, STDIN_FILENO, STDOUT_FILENO, inputBuffer, outputBuffer, cardcheck::bestImplementation(),
      cardcheck::kMapWindow, cardcheck::parallelPlanFor(STDIN_FILENO, STDOUT_FILENO));
  if (!failure) return 0;
  // One line naming the failure; never any card data.
  char message[256];
  const int length = std::snprintf(message, sizeof message, "cardcheck: %s error: %s\n",
                                   failure.operation, std::strerror(failure.error));
  if (length > 0) {
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, message, std::min(sizeof message - 1, std::size_t(length)));
  }
  return 1;
}
