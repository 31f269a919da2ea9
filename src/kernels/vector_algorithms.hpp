// The algorithms over a vector, written once over the type `Vector` of the
// file that includes it: the byte bitmap of 64 bytes, a line's digit places
// gathered into a lane, the exact verdicts of sixteen lines. No include
// guard, on purpose: each instruction set file includes it in its own
// namespace, where `Vector` is its own, inside its target region (a
// function built for the baseline cannot take or return a 32-byte vector).
//
// Vector supplies kBytes and kLines (a line per 16-byte lane); Bytes and
// Words (16-bit lanes); load, equal<kByte> (all ones where a byte is kByte)
// and bits64 (a bit per byte of 64 / kBytes vectors in a row); and where it
// runs the exact verdicts: loadLanes(base, starts, offset) (lane i: 16
// bytes at base + starts[i * 16 / kLines] + offset), shuffle (within each
// lane, zero for an index with its top bit set), bitOr, doubledCodes and
// plainCodes (bytes 0-7 of each lane as words, twice their signed codes;
// bytes 8-15, their codes), splat<kValue>, add, subtract, bitAnd, abs, signs
// (all ones in a negative word), mulHigh<k> and mulLow<k>, pairwiseAdd(a, b)
// (in each lane, the sums of a's adjacent words, then b's) and zeroWordBits
// (a bit per zero word, lane by lane).

// The lines at base + starts[0], base + starts[16 / kLines], ... (20
// readable bytes each), their digit places gathered one line per lane.
template <class V = Vector>
inline typename V::Bytes gathered(const unsigned char* base, const std::uint32_t* starts) {
  return V::bitOr(
      V::shuffle(V::loadLanes(base, starts, 0), kGather<false, V::kBytes>.data()),
      V::shuffle(V::loadLanes(base, starts, kTailStart), kGather<true, V::kBytes>.data()));
}

// Eight words per lane whose sum is congruent modulo ten to the lane's line
// total less kExactBias, exact whatever its bytes (lanes.hpp).
template <class V = Vector>
inline typename V::Words laneSums(typename V::Bytes lanes) {
  const auto doubled = V::subtract(V::doubledCodes(lanes), V::template splat<96>());
  const auto magnitude = V::abs(doubled);
  const auto tensAndHundreds =
      V::add(V::template mulHigh<kTenth>(magnitude), V::template mulHigh<kHundredth>(magnitude));
  const auto minusSigns = V::bitAnd(V::signs(doubled), V::template splat<-3>());
  return V::add(V::add(magnitude, tensAndHundreds), V::add(minusSigns, V::plainCodes(lanes)));
}

// The sums of kCount vectors of lines from starts[0] on added pairwise: for
// eight, each lane's words are the totals of its eight lines in order.
// Added as they come, so that few vectors are live at once.
template <std::size_t kCount, class V = Vector>
inline typename V::Words summed(const unsigned char* base, const std::uint32_t* starts) {
  if constexpr (kCount == 1) {
    return laneSums<V>(gathered<V>(base, starts));
  } else {
    return V::pairwiseAdd(summed<kCount / 2, V>(base, starts),
                          summed<kCount / 2, V>(base, starts + kCount / 2));
  }
}

// What an instruction set's type Isa takes from here as its own: the byte
// bitmap, the exact verdicts and the generic code built for it. A template,
// so that a type with verdicts of its own (the portable one) compiles only
// the bitmap.
template <class Isa, class V = Vector>
struct Algorithms {
  // Generic::run<Isa>(args) built for the instruction set, all of it
  // inlined: at -O2 the vector's functions stayed calls, and flattening
  // took a pinned 200 MB scan at -O2 from 15.4 to 12.6 ms (AVX2), the time
  // -O3 takes.
  template <class Generic, class... Args>
  [[gnu::noinline, gnu::flatten]] static auto compiled(Args... args) {
    return Generic::template run<Isa>(args...);
  }

  // Bit i set when p[i] is kByte, for the 64 bytes at p.
  template <char kByte>
  static std::uint64_t byteMask64(const unsigned char* p) {
    constexpr std::size_t kVectors = 64 / V::kBytes;
    typename V::Bytes found[kVectors];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) {
      found[k] = V::template equal<kByte>(V::load(p + V::kBytes * k));
    }
    return V::bits64(found);
  }

  // Bit i set when line i of the sixteen at base + starts[i] (20 readable
  // bytes each) totals a multiple of ten, whatever its bytes.
  static unsigned passes(const unsigned char* base, const std::uint32_t* starts) {
    constexpr std::size_t kGroupVectors = kGroupLines / V::kLines;
    unsigned passed = 0;
#pragma GCC unroll 2
    for (std::size_t k = 0; k < kGroupVectors / 8; ++k) {
      const auto totals =
          V::add(summed<8, V>(base, starts + 8 * k), V::template splat<kExactBias>());
      const auto tens = V::template mulLow<10>(V::template mulHigh<kTenth>(totals));
      passed |= V::zeroWordBits(V::subtract(totals, tens)) << (8 * V::kLines * k);
    }
    return passed;
  }
};
