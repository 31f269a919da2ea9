// A block of eight lines laid end to end read per byte, written once over
// the byte vector type `Vector` of the file that includes it. No include
// guard, on purpose: avx2.hpp, sse2.hpp and neon.hpp each include it in
// their own namespace, where `Vector` is theirs, with CARDCHECK_VECTOR_TARGET
// defined as their target attribute (none for the baselines), so that
// it compiles for their instructions (a function built for the baseline
// cannot take or return a 32-byte vector: GCC warns that the ABI changes,
// clang refuses). Uses block.hpp, included before it.
//
// Vector supplies, for vectors of Vector::kBytes bytes (Bytes), 16-bit
// lanes (Words) and 32-bit lanes (Dwords): load (any address) and constant
// (a table's, aligned to the width), loadLow8 (eight bytes, zeros above),
// add, saturatingSubtract, bitOr, digitContributions(values, doubled) (each
// digit value as it adds to its line, doubled and digit-summed where
// `doubled` is all ones; anything for other values), pairSums(bytes,
// weights) (each pair of bytes times their weights, 0 or 1, added),
// groupSums(words) and groupSums(words, weights) (pairs of words, times
// weights of 1 or 256), shiftLeft(dwords, shifts), zeroDwords, addDwords,
// andDwords and andNotDwords(dwords, mask). The block forms (ByteBlocks)
// also take bitAnd, andNot(a, b) (a and not b), nonZero (all ones in the
// bytes that are not zero), anySet (whether a byte is not zero),
// equal<kByte> and bits64 (vector_algorithms.hpp), and passMask(first,
// second) (bit i set when line i's total, byte i % 4 of `first`'s dwords
// added up for lines 0-3, of `second`'s for 4-7, is a multiple of ten).

// Group totals added up by the lines they belong to: those of lines 0-3
// and of lines 4-7, and by 16-byte lane (lines 0-3 in the low lane). Each
// line's groups add up in its own byte (a line totals at most 144, so no
// byte carries into the next); the caller adds the dwords.
struct Quarters {
  Vector::Dwords first;
  Vector::Dwords second;
  Vector::Dwords byLane;
};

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
    return Vector::digitContributions(shifted, Vector::constant(&kTables.doubled[kWidth * k]));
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
  // over them stayed a loop and their totals went through the stack. Each
  // vector's groups are added up as they come: kept in an array first, the
  // SSE2 loop's frame under MinGW-w64 took 1,088 bytes, over the 1,024 the
  // release allows (though SSE2 took 0.91x of the time on uniform lines).
  template <std::size_t... k>
  CARDCHECK_VECTOR_TARGET static void totals(const unsigned char* block, Bytes& bad, Quarters& sums,
                                             std::index_sequence<k...> /*vectors*/) {
    sums = {Vector::zeroDwords(), Vector::zeroDwords(), Vector::zeroDwords()};
    (addByQuad<k>(vectorTotals<k>(block, bad), sums), ...);
  }
};

// The block forms of an implementation that reads a block as the vectors
// it lies in (of type V, this file's Vector): the block check, and the
// exact form for a block it refuses. A template, so that an implementation
// with forms of its own (AVX2) need not supply what these take.
template <class V, bool kBlockCheck>
struct ByteBlocks {
  using LineEnd = layout::LineEnd;
  static constexpr std::size_t kBlockLines = 8;
  // Bytes go non-zero where a byte is out of its range.
  using Failures = typename V::Bytes;
  using Totals = Quarters;
  using Bytes = typename V::Bytes;
  using Dwords = typename V::Dwords;
  CARDCHECK_VECTOR_TARGET static bool failed(const Failures& failures) {
    return V::anySet(failures);
  }
  template <LineEnd kEnd>
  requires kBlockCheck CARDCHECK_VECTOR_TARGET static void blockTotals(const unsigned char* block,
                                                                       Quarters& totals,
                                                                       Failures& failures) {
    ByteBlock<kEnd>::totals(block, failures, totals, typename ByteBlock<kEnd>::Vectors());
  }
  CARDCHECK_VECTOR_TARGET static unsigned passMask(const Quarters& totals) requires kBlockCheck {
    return V::passMask(totals.first, totals.second);
  }
  // Vector k of a block whose bytes may fail their range: the failures
  // where no digit goes and the LFs where one does go into `misplaced`, the
  // other failures (non-digits) into `nonDigits`; a failing byte adds
  // nothing, so the group totals of the other lines hold.
  template <LineEnd kEnd, std::size_t k>
  CARDCHECK_VECTOR_TARGET static Dwords exactVectorTotals(const unsigned char* block,
                                                          Bytes& misplaced, Bytes& nonDigits) {
    using R = ByteBlock<kEnd>;
    const Bytes bytes = R::template load<k>(block);
    const Bytes shifted = V::add(bytes, V::constant(&R::kTables.rangeStart[R::kWidth * k]));
    const Bytes failing = V::nonZero(
        V::saturatingSubtract(shifted, V::constant(&R::kTables.rangeLength[R::kWidth * k])));
    const Bytes digits = V::constant(&R::kTables.digit[R::kWidth * k]);
    misplaced = V::bitOr(misplaced, V::bitOr(V::andNot(failing, digits),
                                             V::bitAnd(V::template equal<'\n'>(bytes), digits)));
    nonDigits = V::bitAnd(failing, digits);
    return R::template groupTotals<k>(V::andNot(R::template contributions<k>(shifted), failing));
  }

  static constexpr std::size_t kPerWord = 64 / V::kBytes;
  template <LineEnd kEnd>
  static constexpr std::size_t kWords = (ByteBlock<kEnd>::kVectors + kPerWord - 1) / kPerWord;

  template <class B, std::size_t... kWord>
  CARDCHECK_VECTOR_TARGET static void putBits(const Bytes* vectors, ByteBits<B>& bits,
                                              std::index_sequence<kWord...> /*words*/) {
    (bits.template put<64 * kWord, 64>(V::bits64(vectors + kPerWord * kWord)), ...);
  }

  template <LineEnd kEnd, std::size_t... k>
  [[gnu::always_inline]] CARDCHECK_VECTOR_TARGET static void exactTotals(
      const unsigned char* block, Bytes& misplaced, unsigned& nonDigitLines, Quarters& sums,
      std::index_sequence<k...> /*vectors*/) {
    Bytes failing[kPerWord * kWords<kEnd>] = {};
    const Dwords groups[] = {exactVectorTotals<kEnd, k>(block, misplaced, failing[k])...};
    ByteBits<Block<kEnd, 8>> nonDigits;
    putBits(failing, nonDigits, std::make_index_sequence<kWords<kEnd>>());
    nonDigitLines = nonDigits.lines();
    sums = {V::zeroDwords(), V::zeroDwords(), V::zeroDwords()};
    (ByteBlock<kEnd>::template addByQuad<k>(groups[k], sums), ...);
  }

  // The block read again byte by byte exact: -1 when a line does not end
  // where the block has it, otherwise the pass mask of its lines of digits,
  // and in nonDigits those with other bytes at digit places.
  template <LineEnd kEnd>
  [[gnu::always_inline]] CARDCHECK_VECTOR_TARGET static int exactLines(const unsigned char* block,
                                                                       unsigned& nonDigits) {
    Bytes misplaced{};
    unsigned lines = 0;
    Quarters sums;
    exactTotals<kEnd>(block, misplaced, lines, sums, typename ByteBlock<kEnd>::Vectors());
    if (V::anySet(misplaced)) return -1;
    nonDigits = lines;
    return static_cast<int>(V::passMask(sums.first, sums.second));
  }
};
