// A chunk's verdicts with bits of their own, as the pipeline lends its
// slots, and their text as the writer expands it: for the tests of the
// chunk sources on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parallel/chunk_verdicts.hpp"
#include "verdicts.hpp"

namespace testing_support {

struct OwnChunkVerdicts {
  std::vector<std::uint64_t> words;
  cardcheck::detail::ChunkVerdicts verdicts;
  explicit OwnChunkVerdicts(std::size_t lines) : words(cardcheck::detail::verdictWords(lines)) {
    verdicts.useBits(words.data(), lines);
  }
};

inline std::string textOf(const cardcheck::detail::ChunkVerdicts& verdicts) {
  std::string text(verdicts.lines * cardcheck::kMaxVerdictLength +
                       cardcheck::detail::ChunkVerdicts::kVerdictSlack,
                   '\0');
  text.resize(
      static_cast<std::size_t>(verdicts.putText(text.data(), 0, verdicts.lines) - text.data()));
  return text;
}

}  // namespace testing_support
