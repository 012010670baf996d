// Half precision: IEEE binary16 storage, converted with round-to-nearest-even; arithmetic in
// float and rounded back, as the GPU's half instructions round their results.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include "cuda_runtime.h"

namespace zsim {
// Splits the float's bits into sign, exponent and mantissa, rebiases the exponent and rounds the
// dropped bits to nearest even. For 1.0f, exp is 127, e is 15 and the mantissa is 0, which gives
// 0x3c00.
inline unsigned short float_to_half_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t exp = (x >> 23) & 0xffu;
  uint32_t man = x & 0x7fffffu;
  // An all-ones exponent is infinity or NaN. A NaN keeps its sign but loses its payload: 0x200
  // keeps the mantissa nonzero, because a zero mantissa would read back as infinity.
  if (exp == 0xff) return (unsigned short)(sign | 0x7c00u | (man ? 0x200u : 0));
  int e = (int)exp - 127 + 15;
  // From 65536 up there is no finite half. Values from 65520 to just below 65536 have e of 30 and
  // reach infinity later, through the rounding carry.
  if (e >= 31) return (unsigned short)(sign | 0x7c00u);
  if (e <= 0) {
    // Below 2^-25 the value is under half of the smallest subnormal, 2^-24, so it rounds to a zero
    // that keeps its sign. Float zeros and subnormals, whose e is -112, leave here too.
    if (e < -10) return (unsigned short)sign;
    // A subnormal half has no implied leading one, so the float's hidden bit is made explicit
    // before the shift. For 2^-24, e is -9, the shift is 23 and the result is 1.
    man |= 0x800000u;
    int shift = 14 - e;
    uint32_t half = man >> shift;
    uint32_t rest = man & ((1u << shift) - 1), mid = 1u << (shift - 1);
    // An exact tie goes up only when the kept part is odd. Rounding up from 0x3ff gives 0x400,
    // which is already the encoding of the smallest normal half, so no extra case is needed.
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return (unsigned short)(sign | half);
  }
  uint32_t half = sign | ((uint32_t)e << 10) | (man >> 13);
  uint32_t rest = man & 0x1fffu;
  // The increment may carry out of the mantissa into the exponent, and that is the right result:
  // 65520.0f starts as 0x7bff with a tie, is odd, and becomes 0x7c00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return (unsigned short)half;
}
// Exact for finite input, since every half value is also a float value; no rounding step is needed
// on the way back.
inline float half_bits_to_float(unsigned short h) {
  uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t x;
  if (exp == 0x1f) {
    x = sign | 0x7f800000u | (man << 13);
  } else if (exp == 0) {
    if (man == 0) {
      x = sign;
    } else {
      // Subnormals are normal numbers in float, so the mantissa is shifted until its leading one
      // reaches bit 10, and e ends one below the number of shifts. For 0x0001 that takes ten
      // shifts, e is 9 and the float exponent is 103, which is 2^-24.
      int e = -1;
      do { man <<= 1; ++e; } while (!(man & 0x400u));
      x = sign | ((uint32_t)(127 - 15 - e) << 23) | ((man & 0x3ffu) << 13);
    }
  } else {
    x = sign | ((exp + 127 - 15) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
}  // namespace zsim

// Marks a bit pattern, as opposed to a number. Without it 0x3c00 would pick the int constructor
// and become 15360.0 instead of 1.0.
struct __half_raw { unsigned short x; };
struct __half {
  unsigned short x;
  // Defaulted so that the type stays trivial; a plain local has indeterminate bits until it is
  // assigned.
  __half() = default;
  __half(float f) : x(zsim::float_to_half_bits(f)) {}
  __half(double d) : x(zsim::float_to_half_bits((float)d)) {}
  __half(int i) : x(zsim::float_to_half_bits((float)i)) {}
  __half(__half_raw r) : x(r.x) {}
  operator float() const { return zsim::half_bits_to_float(x); }
  __half &operator+=(const __half &o) { return *this = __half(float(*this) + float(o)); }
  __half &operator-=(const __half &o) { return *this = __half(float(*this) - float(o)); }
  __half &operator*=(const __half &o) { return *this = __half(float(*this) * float(o)); }
  __half &operator/=(const __half &o) { return *this = __half(float(*this) / float(o)); }
};
typedef __half half;
// The alignment lets the pair be treated as a single 32-bit word.
struct alignas(4) __half2 {
  __half x, y;
};
typedef __half2 half2;

inline __half operator+(__half a, __half b) { return __half(float(a) + float(b)); }
inline __half operator-(__half a, __half b) { return __half(float(a) - float(b)); }
inline __half operator*(__half a, __half b) { return __half(float(a) * float(b)); }
inline __half operator/(__half a, __half b) { return __half(float(a) / float(b)); }
// Flips the sign bit without arithmetic, so zeros, infinities and NaNs change sign as well.
inline __half operator-(__half a) { __half r = a; r.x ^= 0x8000u; return r; }
// The comparisons go through float, not the stored bits: 0x0000 and 0x8000 must be equal, and a
// NaN must differ from itself.
inline bool operator==(__half a, __half b) { return float(a) == float(b); }
inline bool operator!=(__half a, __half b) { return float(a) != float(b); }
inline bool operator<(__half a, __half b) { return float(a) < float(b); }
inline bool operator>(__half a, __half b) { return float(a) > float(b); }
inline bool operator<=(__half a, __half b) { return float(a) <= float(b); }
inline bool operator>=(__half a, __half b) { return float(a) >= float(b); }

inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline float __half2float(__half h) { return float(h); }
inline __half __double2half(double d) { return __half((float)d); }
inline __half __int2half_rn(int i) { return __half((float)i); }
// nearbyintf follows the current rounding mode, by default nearest even, so 2.5 gives 2; the rz
// form below truncates through the cast.
inline int __half2int_rn(__half h) { return (int)nearbyintf(float(h)); }
inline int __half2int_rz(__half h) { return (int)float(h); }
inline unsigned short __half_as_ushort(__half h) { return h.x; }
inline __half __ushort_as_half(unsigned short u) { return __half(__half_raw{u}); }
inline short __half_as_short(__half h) { return (short)h.x; }
inline __half __short_as_half(short s) { return __half(__half_raw{(unsigned short)s}); }
inline __half __hadd(__half a, __half b) { return a + b; }
inline __half __hsub(__half a, __half b) { return a - b; }
inline __half __hmul(__half a, __half b) { return a * b; }
inline __half __hdiv(__half a, __half b) { return a / b; }
inline __half __hneg(__half a) { return -a; }
inline __half __habs(__half a) { __half r = a; r.x &= 0x7fffu; return r; }
// The product is not rounded to half before c is added, unlike a * b + c written with the half
// operators.
inline __half __hfma(__half a, __half b, __half c) { return __half(fmaf(float(a), float(b), float(c))); }
inline __half __hmax(__half a, __half b) { return a > b ? a : b; }
inline __half __hmin(__half a, __half b) { return a < b ? a : b; }
inline bool __heq(__half a, __half b) { return a == b; }
inline bool __hne(__half a, __half b) { return a != b; }
inline bool __hlt(__half a, __half b) { return a < b; }
inline bool __hle(__half a, __half b) { return a <= b; }
inline bool __hgt(__half a, __half b) { return a > b; }
inline bool __hge(__half a, __half b) { return a >= b; }
inline bool __hisnan(__half a) { return (a.x & 0x7c00u) == 0x7c00u && (a.x & 0x3ffu); }
inline bool __hisinf(__half a) { return (a.x & 0x7fffu) == 0x7c00u; }
inline __half hsqrt(__half a) { return __half(sqrtf(float(a))); }
inline __half hrsqrt(__half a) { return __half(1.0f / sqrtf(float(a))); }
inline __half hexp(__half a) { return __half(expf(float(a))); }
inline __half hlog(__half a) { return __half(logf(float(a))); }
inline __half hsin(__half a) { return __half(sinf(float(a))); }
inline __half hcos(__half a) { return __half(cosf(float(a))); }
inline __half hfloor(__half a) { return __half(floorf(float(a))); }
inline __half hceil(__half a) { return __half(ceilf(float(a))); }

inline __half2 __halves2half2(__half a, __half b) { return __half2{a, b}; }
inline __half2 __floats2half2_rn(float a, float b) { return __half2{__half(a), __half(b)}; }
inline __half2 __float2half2_rn(float a) { return __half2{__half(a), __half(a)}; }
inline __half2 __half2half2(__half a) { return __half2{a, a}; }
inline __half2 __float22half2_rn(float2 f) { return __half2{__half(f.x), __half(f.y)}; }
inline float2 __half22float2(__half2 h) { return make_float2(float(h.x), float(h.y)); }
inline float __low2float(__half2 h) { return float(h.x); }
inline float __high2float(__half2 h) { return float(h.y); }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline __half2 __hadd2(__half2 a, __half2 b) { return __half2{a.x + b.x, a.y + b.y}; }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2{a.x - b.x, a.y - b.y}; }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2{a.x * b.x, a.y * b.y}; }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2{a.x / b.x, a.y / b.y}; }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) { return __half2{__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }

inline __half atomicAdd(__half *p, __half v) {
  // The loop compares bit patterns, not values, so a stored NaN cannot keep it spinning. A failed
  // exchange reloads old, and the sum is then computed again from it. The caller gets the value
  // from before its own addition.
  unsigned short old = __atomic_load_n(&p->x, __ATOMIC_RELAXED), next;
  do {
    next = __half(float(__ushort_as_half(old)) + float(v)).x;
  } while (!__atomic_compare_exchange_n(&p->x, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return __ushort_as_half(old);
}
// Conversions toward zero, down and up: from the nearest, stepped back where it went past.
namespace zsim {
// Moves to the neighbouring half. The format is sign and magnitude, so adding 1 to the bits moves
// away from zero: up from 0x3c00 gives 0x3c01, while up from 0x8001 gives 0x8000.
inline __half half_step(__half h, bool up) {
  unsigned short m = h.x & 0x7fffu;
  if (m >= 0x7c00u) return h;
  __half r = h;
  bool negative = h.x & 0x8000u;
  // Zero has no neighbour by plain counting in both directions, so the step picks the smallest
  // subnormal with the sign of the direction.
  if (m == 0) r.x = up ? 0x0001u : 0x8001u;
  else if (up != negative) r.x = (unsigned short)(h.x + 1);
  else r.x = (unsigned short)(h.x - 1);
  return r;
}
}  // namespace zsim
inline __half __float2half_rz(float f) {
  __half h(f);
  float back = float(h);
  // A step is taken only if rounding grew the magnitude, and it goes toward zero: up for
  // negatives, down for positives. 1.0007f rounds to 0x3c01 and is stepped back to 0x3c00.
  return std::fabs(back) > std::fabs(f) && f == f ? zsim::half_step(h, back < 0) : h;
}
inline __half __float2half_rd(float f) { __half h(f); return float(h) > f ? zsim::half_step(h, false) : h; }
// The mirror of the rounding down above: 1.0002f rounds to 1.0, which is less, so the result is
// 0x3c01.
inline __half __float2half_ru(float f) { __half h(f); return float(h) < f ? zsim::half_step(h, true) : h; }
inline __half __hfma_relu(__half a, __half b, __half c) {
  float r = std::fma(float(a), float(b), float(c));
  // A NaN is not less than 0, so it passes through instead of turning into 0.
  return __half(r < 0 ? 0.0f : r);
}
// A value that differs from itself is a NaN, and the first NaN operand is returned. Both tests
// must come before the comparison, which is false for NaN and would pick b.
inline __half __hmax_nan(__half a, __half b) { return float(a) != float(a) ? a : (float(b) != float(b) ? b : (float(a) > float(b) ? a : b)); }
inline __half __hmin_nan(__half a, __half b) { return float(a) != float(a) ? a : (float(b) != float(b) ? b : (float(a) < float(b) ? a : b)); }
