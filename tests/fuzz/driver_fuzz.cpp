// The whole driver on arbitrary bytes against the reference model: every
// implementation this CPU runs, with buffer sizes taken from the input's first two bytes so
// that lines cross block boundaries everywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch.hpp"
#include "reference.hpp"
#include "reproducer.hpp"
#include "string_sys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t inSize = 1 + data[0] % 97;
  const std::size_t readChunk = 1 + data[1] % 61;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  // Keep each run small: a huge count only repeats a verdict, which the
  // unit tests cover.
  if (reference::readCount(input).count > 100000) return 0;
  const std::string expected = reference::runBatch(input);
  for (const auto& implementation : cardcheck::kImplementations) {
    if (!implementation.supported()) continue;
    testing_support::StringSys sys;
    sys.input = input;
    sys.readChunk = readChunk;
    std::vector<char> in(inSize), out(cardcheck::kMinOutputBuffer + data[0] % 50);
    if (cardcheck::runBatch(sys, 0, 1, in, out, implementation)) {
      fuzzing::mismatch("driver reported a failure", input);
    }
    if (sys.output != expected) fuzzing::mismatch(implementation.name, input);
  }
  return 0;
}
