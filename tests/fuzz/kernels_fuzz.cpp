// Every checksum kernel against the exact scalar path on arbitrary 19-byte
// windows: the input is cut into lines of 20 bytes (19 and a closing byte),
// which both the block check and the multi-line evaluation are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checksum.hpp"
#include "reproducer.hpp"

namespace {

// The block check's contract, from the rules: -1 unless every line has
// digits at its 16 digit places, no LF before offset 19 and an LF at 19.
int expectedBlock(const unsigned char* block, std::size_t lines) {
  int mask = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    const unsigned char* text = block + line * 20;
    for (std::size_t offset = 0; offset < 19; ++offset) {
      const bool digitPlace = offset % 5 != 4;
      if ((digitPlace && (text[offset] < '0' || text[offset] > '9')) || text[offset] == '\n') {
        return -1;
      }
    }
    if (text[19] != '\n') return -1;
    if (cardcheck::passes(
            cardcheck::evaluateCard(std::string_view(reinterpret_cast<const char*>(text), 19)))) {
      mask |= 1 << line;
    }
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& kernel : cardcheck::supportedKernels()) {
    // Exactly the block, so that a read past it is caught by the sanitizers.
    std::vector<unsigned char> block(kernel.lines * 20, '\n');
    for (std::size_t i = 0; i < block.size() && i < size; ++i) block[i] = data[i];
    if (kernel.check(block.data()) != expectedBlock(block.data(), kernel.lines)) {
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
