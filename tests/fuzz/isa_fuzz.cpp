// Each implementation's operations on arbitrary bytes: the input is cut
// into lines of 20 bytes (19 and a closing byte) and into lines of 21 (19
// and two closing bytes); the block checks and the exact blocks of both
// line ends, and runs of four blocks as the scanning loop decides them, are
// held to the reference model, lines of any shape to the plain scalar
// evaluation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card.hpp"
#include "card_model.hpp"
#include "kernel_parts.hpp"
#include "kernels/scan.hpp"
#include "reference.hpp"
#include "reproducer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& implementation : testing_support::kernelParts()) {
    if (!implementation.supported()) continue;
    const std::size_t lines = implementation.blockLines;
    for (const auto end : cardcheck::layout::kLineEnds) {
      // Exactly the block, so that a read past it is caught by the sanitizers.
      std::vector<unsigned char> block(lines * cardcheck::layout::lineLength(end), '\n');
      for (std::size_t i = 0; i < block.size() && i < size; ++i) block[i] = data[i];
      const std::string_view blockText(reinterpret_cast<const char*>(block.data()), block.size());
      const int expected =
          reference::block(blockText, lines, end == cardcheck::layout::LineEnd::kCrLf);
      if (implementation.block(end)(block.data()) != expected ||
          implementation.exactBlock(end)(block.data()) != expected) {
        fuzzing::mismatch(implementation.name, input);
      }
      // A run of four blocks as the scanning loop decides it: each block
      // before the first with a line end out of place gets the model's
      // verdicts.
      constexpr std::size_t kRun = 4;
      std::vector<unsigned char> run(kRun * block.size(), '\n');
      for (std::size_t i = 0; i < run.size() && i < size; ++i) run[i] = data[i];
      unsigned masks[kRun];
      const std::size_t decided =
          implementation.blockRun(end)(run.data(), run.data() + run.size(), kRun, masks);
      std::size_t expectedBlocks = 0;
      for (; expectedBlocks < kRun; ++expectedBlocks) {
        const std::string_view text(
            reinterpret_cast<const char*>(run.data()) + expectedBlocks * block.size(),
            block.size());
        const int mask = reference::block(text, lines, end == cardcheck::layout::LineEnd::kCrLf);
        if (mask < 0) break;
        if (expectedBlocks < decided && static_cast<int>(masks[expectedBlocks]) != mask) {
          fuzzing::mismatch(implementation.name, input);
        }
      }
      if (decided != expectedBlocks) fuzzing::mismatch(implementation.name, input);
    }
    const std::size_t groupLines = implementation.groupLines;
    std::vector<unsigned char> block(groupLines * 20, '\n');
    for (std::size_t i = 0; i < block.size() && i < size; ++i) block[i] = data[i];
    std::vector<std::uint32_t> starts;
    unsigned expected = 0;
    for (std::size_t line = 0; line < groupLines; ++line) {
      starts.push_back(static_cast<std::uint32_t>(line * 20));
      const auto totals = cardcheck::evaluateCard(
          std::string_view(reinterpret_cast<const char*>(block.data() + line * 20), 19));
      expected |= static_cast<unsigned>(cardcheck::passes(totals)) << line;
    }
    // The lines to care about from the input too, when there is a byte left.
    const unsigned all = (1U << groupLines) - 1;
    const unsigned care = size > block.size() ? data[block.size()] & all : all;
    // Where the implementation's groups take lines of any shape, the
    // driver's fuzzer holds them to the model.
    if (implementation.anyShapeLines != nullptr &&
        (implementation.anyShapeLines(block.data(), starts.data(), care) & care) !=
            (expected & care)) {
      fuzzing::mismatch(implementation.name, input);
    }
  }
  return 0;
}
