// The algorithms the scanning loop composes, for each implementation built
// here: compiled for its instruction set from the same types and the same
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
  // A block of kGroupLines lines of 19 characters and an LF (20 bytes) or
  // a CR LF (21): -1 when an LF or a CR is not where the block has it,
  // otherwise the pass mask.
  using BlockFunction = int (*)(const unsigned char* block);
  // A run of up to runBlocks blocks from p as the scanning loop decides it:
  // how many in a row have their line ends in place, each one's pass mask
  // into masks.
  using BlockRunFunction = std::size_t (*)(const unsigned char* p, const unsigned char* end,
                                           std::size_t runBlocks, unsigned* masks);
  // The kGroupLines lines of any shape ending at base + lfs[i], the first
  // starting at base + firstStart, each with 20 readable bytes: their pass
  // mask, the length and CR rule applied.
  using GroupFunction = unsigned (*)(const unsigned char* base, std::uint32_t firstStart,
                                     const std::uint32_t* lfs);

  const char* name;
  bool (*supported)();
  BlockFunction uniformBlock;
  BlockFunction crlfBlock;
  BlockRunFunction uniformBlockRun;
  BlockRunFunction crlfBlockRun;
  GroupFunction group;

  constexpr BlockFunction block(LineEnd end) const {
    return end == LineEnd::kCrLf ? crlfBlock : uniformBlock;
  }
  constexpr BlockRunFunction blockRun(LineEnd end) const {
    return end == LineEnd::kCrLf ? crlfBlockRun : uniformBlockRun;
  }
};

namespace parts {

template <LineEnd kEnd>
struct Block {
  template <class Isa>
  [[gnu::always_inline]] static int run(const unsigned char* block) {
    return cardcheck::detail::decideBlock<Isa, kEnd>(block);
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

struct Group {
  template <class Isa>
  [[gnu::always_inline]] static unsigned run(const unsigned char* base, std::uint32_t firstStart,
                                             const std::uint32_t* lfs) {
    return cardcheck::detail::groupPasses<Isa>(base, firstStart, lfs);
  }
};

template <class Isa>
KernelParts partsOf() {
  using Bytes = const unsigned char*;
  using Run = KernelParts::BlockRunFunction;
  KernelParts parts{};
  parts.name = Isa::kName;
  parts.supported = Isa::supported;
  parts.uniformBlock =
      static_cast<KernelParts::BlockFunction>(Isa::template compiled<Block<LineEnd::kLf>, Bytes>);
  parts.crlfBlock =
      static_cast<KernelParts::BlockFunction>(Isa::template compiled<Block<LineEnd::kCrLf>, Bytes>);
  parts.uniformBlockRun = static_cast<Run>(
      Isa::template compiled<BlockRun<LineEnd::kLf>, Bytes, Bytes, std::size_t, unsigned*>);
  parts.crlfBlockRun = static_cast<Run>(
      Isa::template compiled<BlockRun<LineEnd::kCrLf>, Bytes, Bytes, std::size_t, unsigned*>);
  parts.group = static_cast<KernelParts::GroupFunction>(
      Isa::template compiled<Group, Bytes, std::uint32_t, const std::uint32_t*>);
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
