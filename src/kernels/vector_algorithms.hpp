// The algorithms every implementation runs the same way, written once over
// the byte vector type `Vector` of the file that includes it. No include
// guard, on purpose, as byte_block.hpp: each instruction set file includes
// it in its own namespace, where `Vector` is its own, with
// CARDCHECK_VECTOR_TARGET defined as its target attribute (none for the
// baselines), so that it compiles for its instructions.
//
// Vector supplies kBytes (a vector's width: 8 for the portable word, 16 or
// 32), Bytes, load (any address), equal<kByte>(bytes) (all ones in the bytes
// that are kByte, or their top bit alone in the portable word; zeros
// elsewhere) and bits64(found) (one bit per byte of 64 / kBytes such vectors
// in a row: the movemask of its kind).

// Bit i set when p[i] is an LF, for the 64 bytes at p.
CARDCHECK_VECTOR_TARGET inline std::uint64_t lfMask64(const unsigned char* p) {
  constexpr std::size_t kVectors = 64 / Vector::kBytes;
  typename Vector::Bytes lfs[kVectors];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kVectors; ++k) {
    lfs[k] = Vector::equal<'\n'>(Vector::load(p + Vector::kBytes * k));
  }
  return Vector::bits64(lfs);
}
