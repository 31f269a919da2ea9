// A block of eight lines laid end to end read per byte, written once over
// the byte vector type `Vector` of the file that includes it. No include
// guard, on purpose: avx2.hpp and neon.hpp each include it in their own
// namespace, where `Vector` is theirs, with CARDCHECK_VECTOR_TARGET defined
// as their target attribute (none for NEON, the AArch64 baseline), so that
// it compiles for their instructions (a function built for the baseline
// cannot take or return a 32-byte vector: GCC warns that the ABI changes,
// clang refuses). Uses block.hpp, included before it.
//
// Vector supplies, for vectors of Vector::kBytes bytes (Bytes), 16-bit
// lanes (Words) and 32-bit lanes (Dwords): load (any address) and constant
// (a table's, aligned to the width), loadLow8 (eight bytes, zeros above),
// add, saturatingSubtract, bitOr, select(mask, a, b) (a where mask is all
// ones), lookup16(table, index) (per 16-byte lane, for indices 0..15),
// pairSums(bytes, weights) (each pair of bytes times their weights, 0 or 1,
// added), groupSums(words) and groupSums(words, weights) (pairs of words,
// times weights of 1 or 256), shiftLeft(dwords, shifts), zeroDwords,
// addDwords, andDwords and andNotDwords(dwords, mask).

template <layout::LineEnd kEnd>
struct ByteBlock {
  using B = Block<kEnd, 8>;
  using Bytes = typename Vector::Bytes;
  using Dwords = typename Vector::Dwords;
  static constexpr std::size_t kWidth = Vector::kBytes;
  static constexpr std::size_t kVectors = (B::kBytes + kWidth - 1) / kWidth;
  using Vectors = std::make_index_sequence<kVectors>;
  static constexpr const auto& kTables = kBlockTables<kEnd, 8, kWidth>;
  static_assert(B::slotsFit(), "every pair and group of bytes adds up for its lines");
  static_assert(kTables.kVectors == kVectors);

  // How vector k's group totals split between lines 0-3 and lines 4-7: all
  // to one; by 16-byte lane (the low one to 0-3, the high to 4-7, the order
  // a 32-byte vector's totals are gathered in); or group by group.
  enum class Quads : unsigned char { kFirst, kSecond, kByLane, kMixed };
  static constexpr Quads quadsOf(std::size_t k) {
    constexpr std::size_t kGroups = kWidth / 4;
    bool first = true;
    bool second = true;
    bool byLane = kWidth == 32;
    for (std::size_t group = kGroups * k; group < kGroups * (k + 1); ++group) {
      const int quad = B::groupQuad(group);
      if (quad == 1) first = false;
      if (quad == 0) second = false;
      if (quad == (group % 8 < 4 ? 1 : 0)) byLane = false;
    }
    if (first) return Quads::kFirst;
    if (second) return Quads::kSecond;
    return byLane ? Quads::kByLane : Quads::kMixed;
  }

  // Whether every pair of vector k adds up with a weight of 1.
  static constexpr bool pairsPlain(std::size_t k) {
    for (std::size_t pair = kWidth / 2 * k; pair < kWidth / 2 * (k + 1); ++pair) {
      if (B::pairWeight(pair) != 1) return false;
    }
    return true;
  }

  // Vector k of a block; zeros past the block's end.
  template <std::size_t k>
  CARDCHECK_VECTOR_TARGET static Bytes load(const unsigned char* block) {
    constexpr std::size_t kLeft = B::kBytes - kWidth * k;
    if constexpr (kLeft >= kWidth) {
      return Vector::load(block + kWidth * k);
    } else {
      static_assert(kLeft == 8, "the tail of a block is one 8-byte load");
      return Vector::loadLow8(block + kWidth * k);
    }
  }

  // At digit places `shifted` is the digit's value; what it adds there
  // (anything elsewhere: the groups weigh those bytes 0).
  template <std::size_t k>
  CARDCHECK_VECTOR_TARGET static Bytes contributions(Bytes shifted) {
    return Vector::select(Vector::constant(&kTables.doubled[kWidth * k]),
                          Vector::lookup16(Vector::constant(kDoubledDigitSums.data()), shifted),
                          shifted);
  }

  // The totals of vector k's 4-byte groups, each shifted to the byte of its
  // line, from the contributions of its digit places.
  template <std::size_t k>
  CARDCHECK_VECTOR_TARGET static Dwords groupTotals(Bytes contribution) {
    const auto pairs =
        Vector::pairSums(contribution, Vector::constant(&kTables.digitWeight[kWidth * k]));
    if constexpr (pairsPlain(k)) {
      return Vector::shiftLeft(Vector::groupSums(pairs), &kTables.groupShift[kWidth / 4 * k]);
    } else {
      return Vector::shiftLeft(Vector::groupSums(pairs, &kTables.pairWeight[kWidth / 2 * k]),
                               &kTables.groupShift[kWidth / 4 * k]);
    }
  }

  // Vector k of a block: where a byte is out of its range, bytes of `bad`
  // go non-zero; its group totals (meaningless when a byte is out of range).
  template <std::size_t k>
  CARDCHECK_VECTOR_TARGET static Dwords vectorTotals(const unsigned char* block, Bytes& bad) {
    const Bytes shifted =
        Vector::add(load<k>(block), Vector::constant(&kTables.rangeStart[kWidth * k]));
    bad = Vector::bitOr(bad, Vector::saturatingSubtract(
                                 shifted, Vector::constant(&kTables.rangeLength[kWidth * k])));
    return groupTotals<k>(contributions<k>(shifted));
  }

  // Group totals added up by the lines they belong to: those of lines 0-3
  // and of lines 4-7, and by 16-byte lane (lines 0-3 in the low lane). Each
  // line's groups add up in its own byte (a line totals at most 144, so no
  // byte carries into the next); the caller adds the dwords.
  struct Quarters {
    Dwords first;
    Dwords second;
    Dwords byLane;
  };

  template <std::size_t k>
  CARDCHECK_VECTOR_TARGET static void addByQuad(Dwords groups, Quarters& sums) {
    constexpr Quads kQuads = quadsOf(k);
    if constexpr (kQuads == Quads::kFirst) {
      sums.first = Vector::addDwords(sums.first, groups);
    } else if constexpr (kQuads == Quads::kSecond) {
      sums.second = Vector::addDwords(sums.second, groups);
    } else if constexpr (kQuads == Quads::kByLane) {
      sums.byLane = Vector::addDwords(sums.byLane, groups);
    } else {
      const std::uint32_t* mask = &kTables.firstQuad[kWidth / 4 * k];
      sums.first = Vector::addDwords(sums.first, Vector::andDwords(groups, mask));
      sums.second = Vector::addDwords(sums.second, Vector::andNotDwords(groups, mask));
    }
  }

  // A block's line totals into `sums`, taken as if every byte were in its
  // range (bytes of `bad` go non-zero where one is not). The vectors are
  // spelled out (a pack, not a loop): at -O2, as packagers build, a loop
  // over them stayed a loop and their totals went through the stack.
  template <std::size_t... k>
  CARDCHECK_VECTOR_TARGET static void totals(const unsigned char* block, Bytes& bad, Quarters& sums,
                                             std::index_sequence<k...> /*vectors*/) {
    const Dwords groups[] = {vectorTotals<k>(block, bad)...};
    sums = {Vector::zeroDwords(), Vector::zeroDwords(), Vector::zeroDwords()};
    (addByQuad<k>(groups[k], sums), ...);
  }
};
