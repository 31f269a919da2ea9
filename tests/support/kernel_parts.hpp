// The parts the scanning loop composes, for each implementation built here:
// compiled for its instruction set from the same types and the same
// generic code as the loop (Isa::compiled), in the tests and benchmarks
// that hold them to the model one by one. The program compiles the scan
// alone, so none of these is in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/scan.hpp"

namespace testing_support {

using cardcheck::layout::LineEnd;

struct KernelParts {
  using BlockFunction = int (*)(const unsigned char* block);
  // A run of up to runBlocks blocks from p as the scanning loop decides it:
  // how many in a row have their line ends in place, each one's pass mask
  // into masks.
  using BlockRunFunction = std::size_t (*)(const unsigned char* p, const unsigned char* end,
                                           std::size_t runBlocks, unsigned* masks);
  // The groupLines lines of any shape ending at base + lfs[i], the first
  // starting at base + firstStart, each with 20 readable bytes: the pass
  // mask of those it decides, and those it leaves to the table path.
  using GroupFunction = cardcheck::isa::GroupVerdicts (*)(const unsigned char* base,
                                                          std::uint32_t firstStart,
                                                          const std::uint32_t* lfs);
  // The pass mask of the groupLines lines at base + starts[i], exact for
  // the lines of `care`.
  using AnyShapeFunction = unsigned (*)(const unsigned char* base, const std::uint32_t* starts,
                                        unsigned care);

  const char* name;
  bool (*supported)();
  std::size_t blockLines;
  std::size_t groupLines;  // of any shape
  // Whether a block of a run is checked fast before it is evaluated
  // exactly; without, a block of a run is the exact block.
  bool blockCheck;
  // A block of lines of 19 characters and an LF (20 bytes) or a CR LF (21):
  // -1 when an LF or a CR is not where the block has it, otherwise the pass
  // mask; as a run takes one block, and evaluated exactly whatever its bytes.
  BlockFunction uniformBlock;
  BlockFunction crlfBlock;
  BlockFunction exactUniformBlock;
  BlockFunction exactCrlfBlock;
  BlockRunFunction uniformBlockRun;
  BlockRunFunction crlfBlockRun;
  // Null where the implementation's groups evaluate lines of any shape.
  AnyShapeFunction anyShapeLines;
  // Groups as the loop takes them at first, and in the exact rounds that
  // follow a round with table lines (null where there are none).
  GroupFunction group;
  GroupFunction exactGroup;

  constexpr BlockFunction block(LineEnd end) const {
    return end == LineEnd::kCrLf ? crlfBlock : uniformBlock;
  }
  constexpr BlockFunction exactBlock(LineEnd end) const {
    return end == LineEnd::kCrLf ? exactCrlfBlock : exactUniformBlock;
  }
  constexpr BlockRunFunction blockRun(LineEnd end) const {
    return end == LineEnd::kCrLf ? crlfBlockRun : uniformBlockRun;
  }
};

namespace parts {

template <LineEnd kEnd>
struct BlockOfRun {
  template <class Isa>
  [[gnu::always_inline]] static int run(const unsigned char* block) {
    bool checking = true;
    return cardcheck::detail::blockOfRun<Isa, kEnd>(block, checking);
  }
};

template <LineEnd kEnd>
struct BlockRun {
  template <class Isa>
  [[gnu::always_inline]] static std::size_t run(const unsigned char* p, const unsigned char* end,
                                                std::size_t runBlocks, unsigned* masks) {
    return cardcheck::detail::decideBlocks<Isa, kEnd>(p, end, runBlocks, masks);
  }
};

struct AnyShapeLines {
  template <class Isa>
  [[gnu::always_inline]] static unsigned run(const unsigned char* base, const std::uint32_t* starts,
                                             unsigned care) {
    return cardcheck::detail::anyShapeLines<Isa>(base, starts, care);
  }
};

template <bool kExact>
struct Group {
  template <class Isa>
  [[gnu::always_inline]] static cardcheck::isa::GroupVerdicts run(const unsigned char* base,
                                                                  std::uint32_t firstStart,
                                                                  const std::uint32_t* lfs) {
    return cardcheck::detail::groupEndingAt<Isa, kExact>(base, firstStart, lfs);
  }
};

template <class Isa>
KernelParts partsOf() {
  using Block = KernelParts::BlockFunction;
  using Run = KernelParts::BlockRunFunction;
  using GroupFunction = KernelParts::GroupFunction;
  using Bytes = const unsigned char*;
  using Lfs = const std::uint32_t*;
  KernelParts parts{};
  parts.name = Isa::kName;
  parts.supported = Isa::supported;
  parts.blockLines = Isa::kBlockLines;
  parts.groupLines = cardcheck::detail::groupLinesOf<Isa>();
  parts.blockCheck = cardcheck::HasBlockCheck<Isa>;
  parts.uniformBlock = static_cast<Block>(Isa::template compiled<BlockOfRun<LineEnd::kLf>, Bytes>);
  parts.crlfBlock = static_cast<Block>(Isa::template compiled<BlockOfRun<LineEnd::kCrLf>, Bytes>);
  parts.exactUniformBlock = static_cast<Block>(
      Isa::template compiled<cardcheck::detail::ExactBlockOf<LineEnd::kLf>, Bytes>);
  parts.exactCrlfBlock = static_cast<Block>(
      Isa::template compiled<cardcheck::detail::ExactBlockOf<LineEnd::kCrLf>, Bytes>);
  parts.uniformBlockRun = static_cast<Run>(
      Isa::template compiled<BlockRun<LineEnd::kLf>, Bytes, Bytes, std::size_t, unsigned*>);
  parts.crlfBlockRun = static_cast<Run>(
      Isa::template compiled<BlockRun<LineEnd::kCrLf>, Bytes, Bytes, std::size_t, unsigned*>);
  if constexpr (!cardcheck::HasGroups<Isa>) {
    parts.anyShapeLines = static_cast<KernelParts::AnyShapeFunction>(
        Isa::template compiled<AnyShapeLines, Bytes, Lfs, unsigned>);
  }
  parts.group =
      static_cast<GroupFunction>(Isa::template compiled<Group<false>, Bytes, std::uint32_t, Lfs>);
  if constexpr (cardcheck::HasGroupForms<Isa>) {
    parts.exactGroup =
        static_cast<GroupFunction>(Isa::template compiled<Group<true>, Bytes, std::uint32_t, Lfs>);
  }
  return parts;
}

template <class... Isa>
std::array<KernelParts, sizeof...(Isa)> allParts(cardcheck::IsaList<Isa...> /*isas*/) {
  return {partsOf<Isa>()...};
}

}  // namespace parts

// The parts of every implementation built here, in the order of
// kImplementations.
inline const auto& kernelParts() {
  static const auto all = parts::allParts(cardcheck::BuiltIsas{});
  return all;
}

// The parts of one implementation of kImplementations.
inline const KernelParts& partsOf(const cardcheck::Implementation& implementation) {
  for (const auto& each : kernelParts()) {
    if (std::string_view(each.name) == implementation.name) return each;
  }
  return kernelParts()[0];  // every implementation is in both lists
}

}  // namespace testing_support
