// The byte shuffle runs with AVX2 or SSSE3 when the CPU has them, picked
// once at run time (the build targets plain x86-64); other CPUs take the
// scalar loop.
#include "desktop/convert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVMIR_X86 1
#endif

namespace tavmir::desktop {
namespace {

// Also finishes the tail of both vector versions, so all three must produce the same bytes. Bytes
// 0 and 2 are swapped without a temporary, which is why src and dst may not overlap: B, G, R, X =
// 10, 20, 30, 0 becomes 30, 20, 10, 255.
void convertBGRXScalar(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i * 4 + 0] = src[i * 4 + 2];
    dst[i * 4 + 1] = src[i * 4 + 1];
    dst[i * 4 + 2] = src[i * 4 + 0];
    dst[i * 4 + 3] = 255;
  }
}

#if defined(TAVMIR_X86)
// The target attribute allows AVX2 instructions in this body only, so it may be called only after
// pickConvert has seen AVX2 on the CPU.
__attribute__((target("avx2"))) void convertBGRXAvx2(const uint8_t* src, uint8_t* dst,
                                                      size_t n) {
  // The shuffle works within each 128-bit half on its own, so the four-pixel pattern is given
  // twice with indices 0 to 15.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                         1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  // The top byte of a little-endian 32-bit lane is the fourth in memory, so the OR yields 255
  // whatever X held.
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4 + 32));
    a = _mm256_or_si256(_mm256_shuffle_epi8(a, order), alpha);
    b = _mm256_or_si256(_mm256_shuffle_epi8(b, order), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4 + 32), b);
  }
  // With n = 70 the loop stops at i = 64 and 6 pixels are left for here.
  convertBGRXScalar(src + i * 4, dst + i * 4, n - i);
}

__attribute__((target("ssse3"))) void convertBGRXSsse3(const uint8_t* src, uint8_t* dst,
                                                        size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    v = _mm_or_si128(_mm_shuffle_epi8(v, order), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), v);
  }
  convertBGRXScalar(src + i * 4, dst + i * 4, n - i);
}
#endif

using ConvertFn = void (*)(const uint8_t*, uint8_t*, size_t);

// Tests the widest set first, since a CPU with AVX2 also reports SSSE3.
ConvertFn pickConvert() {
#if defined(TAVMIR_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return convertBGRXAvx2;
  if (__builtin_cpu_supports("ssse3")) return convertBGRXSsse3;
#endif
  return convertBGRXScalar;
}

}  // namespace

void ConvertBGRX(const uint8_t* src, uint8_t* dst, size_t n) {
  // Initialisation of a local static is thread-safe, so concurrent first calls still pick once.
  static const ConvertFn fn = pickConvert();
  fn(src, dst, n);
}

}  // namespace tavmir::desktop
