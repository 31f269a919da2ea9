// Every checksum kernel on arbitrary 19-byte windows: the input is cut into
// lines of 20 bytes (19 and a closing byte); the block check is held to the
// reference model, the multi-line evaluation to the exact scalar path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../reference.hpp"
#include "checksum.hpp"
#include "reproducer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& kernel : cardcheck::supportedKernels()) {
    // Exactly the block, so that a read past it is caught by the sanitizers.
    std::vector<unsigned char> block(kernel.lines * 20, '\n');
    for (std::size_t i = 0; i < block.size() && i < size; ++i) block[i] = data[i];
    const std::string_view blockText(reinterpret_cast<const char*>(block.data()), block.size());
    if (kernel.check(block.data()) != reference::uniformBlock(blockText, kernel.lines)) {
      fuzzing::mismatch(kernel.name, input);
    }
    std::vector<std::uint32_t> starts;
    unsigned expected = 0;
    for (std::size_t line = 0; line < kernel.lines; ++line) {
      starts.push_back(static_cast<std::uint32_t>(line * 20));
      const auto totals = cardcheck::evaluateCard(
          std::string_view(reinterpret_cast<const char*>(block.data() + line * 20), 19));
      expected |= static_cast<unsigned>(cardcheck::passes(totals)) << line;
    }
    if (kernel.cards(block.data(), starts.data(), 0xFF) != expected) {
      fuzzing::mismatch(kernel.name, input);
    }
  }
  return 0;
}
