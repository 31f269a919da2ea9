// cardcheck: reads a count and that many card lines on standard input and
// writes "Valid" or "Invalid" for each, by the Luhn (mod 10) checksum.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "batch.hpp"

namespace {

// Measured on a 200 MB batch in the page cache: 1 MiB blocks read fastest;
// smaller ones pay for more system calls, larger ones fall out of the cache.
constexpr std::size_t kInputBlock = std::size_t{1} << 20;
constexpr std::size_t kOutputBlock = std::size_t{512} << 10;
// Regular files are mapped this much at a time: mapped pages count as
// resident, so the window bounds the memory a large file takes.
constexpr std::size_t kMapWindow = std::size_t{2} << 20;

char inputBuffer[kInputBlock];
char outputBuffer[kOutputBlock];

}  // namespace

int main() {
  // Through a pipe, the default 64 KiB pipe buffer dominates: every 64 KiB
  // of verdicts costs a pair of context switches. A larger buffer took the
  // piped run from about 7x to about 2x the time of `wc -l`. Failure only
  // costs speed.
  cardcheck::enlargePipe(STDOUT_FILENO);
  cardcheck::PosixSys sys;
  const cardcheck::IoFailure failure =
      cardcheck::runBatch(sys, STDIN_FILENO, STDOUT_FILENO, inputBuffer, outputBuffer,
                          cardcheck::bestScanner(), kMapWindow);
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
