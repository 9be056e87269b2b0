// Hot row loops compiled for the baseline and for x86-64-v3 (AVX2), chosen
// at load time. The project compiles without contraction, so both versions
// make the same IEEE operations and give the same bits; only the vector
// width differs. ThreadSanitizer builds keep the baseline alone: its
// runtime is not up yet when the loader runs the clones' resolvers.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LX_ML_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define LX_ML_CLONES
#endif
