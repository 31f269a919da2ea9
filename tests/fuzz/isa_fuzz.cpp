// Each implementation's algorithms on arbitrary bytes: the input is cut
// into lines of 20 bytes (19 and a closing byte) and into lines of 21 (19
// and two closing bytes); the blocks of both line ends, and runs of four
// blocks as the scanning loop decides them, are held to the reference
// model; a group of lines of any shape laid 20 bytes apart, to the plain
// scalar evaluation with the length and CR rule.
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
    constexpr std::size_t lines = cardcheck::isa::kGroupLines;
    for (const auto end : cardcheck::layout::kLineEnds) {
      // Exactly the block, so that a read past it is caught by the sanitizers.
      std::vector<unsigned char> block(lines * cardcheck::layout::lineLength(end), '\n');
      for (std::size_t i = 0; i < block.size() && i < size; ++i) block[i] = data[i];
      const std::string_view blockText(reinterpret_cast<const char*>(block.data()), block.size());
      const int expected =
          reference::block(blockText, lines, end == cardcheck::layout::LineEnd::kCrLf);
      if (implementation.block(end)(block.data()) != expected) {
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
    // Lines of 19 bytes and an LF: a line of 19 with a CR as its last
    // character fails. The buffer ends what a group may read after the last
    // line's start.
    std::vector<unsigned char> group((lines - 1) * 20 + cardcheck::isa::kGroupLineReads, '\n');
    for (std::size_t i = 0; i < group.size() && i < size; ++i) group[i] = data[i];
    std::vector<std::uint32_t> lfs;
    unsigned expected = 0;
    for (std::size_t line = 0; line < lines; ++line) {
      lfs.push_back(static_cast<std::uint32_t>(line * 20 + 19));
      const std::string_view text(reinterpret_cast<const char*>(group.data() + line * 20), 19);
      expected |= static_cast<unsigned>(text[18] != '\r' &&
                                        cardcheck::passes(cardcheck::evaluateCard(text)))
                  << line;
    }
    if (implementation.group(group.data(), 0, lfs.data()) != expected) {
      fuzzing::mismatch(implementation.name, input);
    }
  }
  return 0;
}
