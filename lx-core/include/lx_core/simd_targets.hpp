// The instruction sets hot loops are compiled for, the attributes that
// compile a function for one of them, and whether the processor runs it:
// written once for the three libraries.
//
// A version is chosen in one of two ways:
// - by the loader (LX_CLONES): the compiler emits one version per listed
//   set and the baseline, and a resolver picks one when the library loads;
// - by a run-time check: a function compiled for one set (LX_KERNEL_AVX2
//   and its kin) is called only after lx_core::simd says the processor has
//   the set (the image library's simd.hpp adds what tests narrow).
// The project compiles without contraction, so every version performs the
// same IEEE operations on every lane in the same order and gives the same
// bits; only the vector width differs. (Intrinsics that fuse on purpose say
// so where they are used.)
#pragma once

// Whether functions can be compiled for the sets below.
#if defined(__x86_64__) && defined(__GNUC__)
#define LX_SIMD_TARGETS 1
#else
#define LX_SIMD_TARGETS 0
#endif

// Whether loader-chosen clones are made. ThreadSanitizer's runtime is not
// up yet when the loader runs the clones' resolvers, so its builds keep the
// baseline alone (and leave out the hand-written versions that go with
// clones).
#if LX_SIMD_TARGETS && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LX_SIMD_CLONES 1
#else
#define LX_SIMD_CLONES 0
#endif

// The sets, as target strings. AVX-512 is foundation, byte and word,
// doubleword and quadword and vector-length instructions; VBMI adds byte
// permutes. The x86-64 levels are the psABI's (v3: AVX2 with FMA, BMI and
// F16C; v4: the AVX-512 above and conflict detection).
#define LX_AVX2_TARGET "avx2"
#define LX_AVX512_TARGET "avx512f,avx512bw,avx512dq,avx512vl"
#define LX_AVX512_VBMI_TARGET LX_AVX512_TARGET ",avx512vbmi"
#define LX_V3_TARGET "arch=x86-64-v3"
#define LX_V4_TARGET "arch=x86-64-v4"

// A body inlined into every version that calls it (the baseline included).
#define LX_KERNEL_BODY __attribute__((always_inline)) inline
// A version's entry, compiled for one set.
#define LX_KERNEL_AVX2 __attribute__((target(LX_AVX2_TARGET)))
#define LX_KERNEL_AVX512 __attribute__((target(LX_AVX512_TARGET)))
#define LX_KERNEL_AVX512_VBMI __attribute__((target(LX_AVX512_VBMI_TARGET)))
#define LX_KERNEL_V4 __attribute__((target(LX_V4_TARGET)))
// A piece of such a version written with the set's intrinsics, inlined
// into it.
#define LX_LANES_AVX2 __attribute__((target(LX_AVX2_TARGET), always_inline)) inline
#define LX_LANES_AVX512 __attribute__((target(LX_AVX512_TARGET), always_inline)) inline
#define LX_LANES_AVX512_VBMI __attribute__((target(LX_AVX512_VBMI_TARGET), always_inline)) inline
#define LX_LANES_V4 __attribute__((target(LX_V4_TARGET), always_inline)) inline

// One function compiled for each listed set and for the baseline, chosen
// by the loader: LX_CLONES(LX_V3_TARGET) void f(...).
#if LX_SIMD_CLONES
#define LX_CLONES(...) __attribute__((target_clones(__VA_ARGS__, "default")))
#else
#define LX_CLONES(...)
#endif

namespace lx_core::simd {

// Whether the processor runs each set (asked once).
#if LX_SIMD_TARGETS
inline bool has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
inline bool has_avx512() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}
inline bool has_avx512_vbmi() noexcept {
  static const bool has = has_avx512() && __builtin_cpu_supports("avx512vbmi");
  return has;
}
inline bool has_v4() noexcept {
  static const bool has = __builtin_cpu_supports("x86-64-v4");
  return has;
}
#else
inline bool has_avx2() noexcept { return false; }
inline bool has_avx512() noexcept { return false; }
inline bool has_avx512_vbmi() noexcept { return false; }
inline bool has_v4() noexcept { return false; }
#endif

}  // namespace lx_core::simd
