// The one place for architecture gates, target attributes and CPU feature
// checks. Everything that depends on the instruction set asks here.
#pragma once

// The x86 implementations need x86-64 (not i386): the loop's bit scans are
// 64-bit. CARDCHECK_PORTABLE_ONLY builds the portable code alone, here too.
#if defined(__x86_64__) && !defined(CARDCHECK_PORTABLE_ONLY)
#include <immintrin.h>
#define CARDCHECK_X86_64 1
#else
#define CARDCHECK_X86_64 0
#endif

// NEON is the AArch64 baseline. The bitmaps and lane orders assume little
// endian, which is what AArch64 Linux runs.
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    !defined(CARDCHECK_PORTABLE_ONLY)
#include <arm_neon.h>
#define CARDCHECK_AARCH64 1
#else
#define CARDCHECK_AARCH64 0
#endif

#if CARDCHECK_X86_64 && defined(__APPLE__)
#include <sys/sysctl.h>
#include <cstddef>
#endif

#if CARDCHECK_X86_64
// AVX2, with BMI1 and POPCNT, which every AVX2 processor has.
#define CARDCHECK_AVX2 "avx2,bmi,popcnt"
// x86-64-v2: SSE4.2 (SSSE3's byte shuffle included) and POPCNT.
#define CARDCHECK_SSE42 "sse4.2,popcnt"
// AVX-512 with the byte permutes of VBMI and the byte compress of VBMI2 (F,
// BW, VL, VBMI, VBMI2, and BMI2 and POPCNT, which every such processor has:
// Intel from Ice Lake, AMD from Zen 4; Cannon Lake, the one CPU with VBMI
// and no VBMI2, takes AVX2).
#define CARDCHECK_AVX512 "avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2"

// A region of functions built for those features in a binary that targets
// the baseline, called only when the CPU has them: each instruction set's
// vector, its algorithms and its type, as simdjson's target regions are.
#define CARDCHECK_PRAGMA(text) _Pragma(#text)
#define CARDCHECK_EXPANDED_PRAGMA(text) CARDCHECK_PRAGMA(text)
#if defined(__clang__)
#define CARDCHECK_TARGET_REGION(features) \
  CARDCHECK_EXPANDED_PRAGMA(              \
      clang attribute push(__attribute__((target(features))), apply_to = function))
#define CARDCHECK_END_TARGET_REGION _Pragma("clang attribute pop")
#else
#define CARDCHECK_TARGET_REGION(features) \
  _Pragma("GCC push_options") CARDCHECK_EXPANDED_PRAGMA(GCC target(features))
#define CARDCHECK_END_TARGET_REGION _Pragma("GCC pop_options")
#endif
#endif

namespace cardcheck::isa {

#if CARDCHECK_X86_64
// What macOS says of the CPU and the system (hw.optional.*, Rosetta
// included): a compiler runtime for macOS need not hold the CPU model that
// __builtin_cpu_supports reads (zig's has none). No key names POPCNT; every
// Mac with SSE4.2 has it.
#if defined(__APPLE__)
inline bool macosHas(const char* name) {
  int value = 0;
  std::size_t size = sizeof value;
  return ::sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
#define CARDCHECK_CPU_HAS(feature, macosKey) macosHas("hw.optional." macosKey)
#else
#define CARDCHECK_CPU_HAS(feature, macosKey) __builtin_cpu_supports(feature)
#endif

inline bool cpuHasSse42() {
  return CARDCHECK_CPU_HAS("sse4.2", "sse4_2") && CARDCHECK_CPU_HAS("popcnt", "sse4_2");
}

inline bool cpuHasAvx2() {
  return CARDCHECK_CPU_HAS("avx2", "avx2_0") && CARDCHECK_CPU_HAS("bmi", "bmi1") &&
         CARDCHECK_CPU_HAS("popcnt", "sse4_2");
}

// AVX-512 F, BW, VL, VBMI and VBMI2 with BMI2, and a system that saves the
// 512-bit registers (libgcc's check asks XGETBV; macOS says so in sysctl).
inline bool cpuHasAvx512Vbmi() {
  return cpuHasAvx2() && CARDCHECK_CPU_HAS("avx512f", "avx512f") &&
         CARDCHECK_CPU_HAS("avx512bw", "avx512bw") && CARDCHECK_CPU_HAS("avx512vl", "avx512vl") &&
         CARDCHECK_CPU_HAS("avx512vbmi", "avx512vbmi") &&
         CARDCHECK_CPU_HAS("avx512vbmi2", "avx512vbmi2") && CARDCHECK_CPU_HAS("bmi2", "bmi2");
}
#endif

// One step of a spin-wait: x86's pause and ARM's yield tell the CPU the
// thread waits (a sibling thread runs, the spin ends without a memory order
// mis-speculation); elsewhere a spinning thread yields its CPU instead.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
inline constexpr bool kHasSpinHint = true;
#else
inline constexpr bool kHasSpinHint = false;
#endif

inline void spinHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

}  // namespace cardcheck::isa
