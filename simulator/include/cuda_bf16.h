// bfloat16: the upper half of a float, converted with round-to-nearest-even; arithmetic in
// float and rounded back.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include "cuda_runtime.h"

namespace zsim {
// Stores a 16-bit float as the top half of a 32-bit one and computes by widening, working in float
// and rounding back. The two bit converters carry all of this: constructors narrow through the
// first, and the conversion to float widens through the second. The operators build on those, and
// most named intrinsics on the operators. Sign changes and the ushort casts touch the bits
// directly, and atomicAdd() works on the stored bits in place.
inline unsigned short float_to_bf16_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Setting 0x40 keeps the mantissa nonzero when the payload sat only in the lower half:
  // 0x7f800001 would otherwise become 0x7f80, infinity. Returning early also keeps the rounding
  // carry from spilling into the sign bit.
  if ((x & 0x7fffffffu) > 0x7f800000u) return (unsigned short)((x >> 16) | 0x40u);  // NaN stays NaN
  // Adds just under half, plus one if the lowest kept bit is odd, so ties go to even: 0x3f808000
  // gives 0x3f80 and 0x3f818000 gives 0x3f82. A carry may run into the exponent, which is how the
  // largest floats round to infinity.
  x += 0x7fffu + ((x >> 16) & 1u);
  return (unsigned short)(x >> 16);
}
// Exact, since the lower 16 bits are simply zero.
inline float bf16_bits_to_float(unsigned short b) {
  uint32_t x = (uint32_t)b << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
}  // namespace zsim

// Carries bits without conversion; the constructor taking it copies x unchanged.
struct __nv_bfloat16_raw { unsigned short x; };
struct __nv_bfloat16 {
  unsigned short x;
  // Leaves x unset, so a default-made local has to be assigned before it is read.
  __nv_bfloat16() = default;
  __nv_bfloat16(float f) : x(zsim::float_to_bf16_bits(f)) {}
  // Rounds twice, first to float and then to 16 bits. The int constructor does the same, though
  // the first step is exact for magnitudes up to 2^24.
  __nv_bfloat16(double d) : x(zsim::float_to_bf16_bits((float)d)) {}
  __nv_bfloat16(int i) : x(zsim::float_to_bf16_bits((float)i)) {}
  __nv_bfloat16(__nv_bfloat16_raw r) : x(r.x) {}
  operator float() const { return zsim::bf16_bits_to_float(x); }
  // Each compound operator rounds its result back, so a long sum loses precision at every step and
  // not just at the end.
  __nv_bfloat16 &operator+=(const __nv_bfloat16 &o) { return *this = __nv_bfloat16(float(*this) + float(o)); }
  __nv_bfloat16 &operator-=(const __nv_bfloat16 &o) { return *this = __nv_bfloat16(float(*this) - float(o)); }
  __nv_bfloat16 &operator*=(const __nv_bfloat16 &o) { return *this = __nv_bfloat16(float(*this) * float(o)); }
  __nv_bfloat16 &operator/=(const __nv_bfloat16 &o) { return *this = __nv_bfloat16(float(*this) / float(o)); }
};
typedef __nv_bfloat16 nv_bfloat16;
// Aligned to 4 so that the pair can sit in one 32-bit word; x is the low half and y the high half
// in the accessors below.
struct alignas(4) __nv_bfloat162 { __nv_bfloat16 x, y; };
typedef __nv_bfloat162 nv_bfloat162;

// An exact match for two __nv_bfloat16 operands, so it wins over their implicit conversion to
// float and the result stays 16 bits wide.
inline __nv_bfloat16 operator+(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat16(float(a) + float(b)); }
inline __nv_bfloat16 operator-(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat16(float(a) - float(b)); }
inline __nv_bfloat16 operator*(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat16(float(a) * float(b)); }
inline __nv_bfloat16 operator/(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat16(float(a) / float(b)); }
// Flips only the sign bit, so nothing is rounded and zero becomes negative zero.
inline __nv_bfloat16 operator-(__nv_bfloat16 a) { a.x ^= 0x8000u; return a; }
// Compares as floats because bits would mislead: +0 and -0 are equal with different bits, and a
// NaN is unequal to itself with the same bits.
inline bool operator==(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) == float(b); }
inline bool operator!=(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) != float(b); }
inline bool operator<(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) < float(b); }
inline bool operator>(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) > float(b); }
inline bool operator<=(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) <= float(b); }
inline bool operator>=(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) >= float(b); }

inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16(f); }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16(f); }
inline float __bfloat162float(__nv_bfloat16 b) { return float(b); }
inline __nv_bfloat16 __double2bfloat16(double d) { return __nv_bfloat16(d); }
inline __nv_bfloat16 __int2bfloat16_rn(int i) { return __nv_bfloat16(i); }
inline int __bfloat162int_rn(__nv_bfloat16 b) { return (int)std::nearbyint(float(b)); }
inline int __bfloat162int_rz(__nv_bfloat16 b) { return (int)float(b); }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 b) { return b.x; }
// Reinterprets the bits: 0x3f80 becomes 1.0. Passing the same integer to a constructor would
// convert its numeric value instead.
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { __nv_bfloat16 b; b.x = u; return b; }
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b) { return {__nv_bfloat16(a), __nv_bfloat16(b)}; }
inline __nv_bfloat162 __float2bfloat162_rn(float a) { return {__nv_bfloat16(a), __nv_bfloat16(a)}; }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 a, __nv_bfloat16 b) { return {a, b}; }
inline float2 __bfloat1622float2(__nv_bfloat162 v) { return make_float2(float(v.x), float(v.y)); }
inline float __low2float(__nv_bfloat162 v) { return float(v.x); }
inline float __high2float(__nv_bfloat162 v) { return float(v.y); }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 v) { return v.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 v) { return v.y; }

inline __nv_bfloat16 __hadd(__nv_bfloat16 a, __nv_bfloat16 b) { return a + b; }
inline __nv_bfloat16 __hsub(__nv_bfloat16 a, __nv_bfloat16 b) { return a - b; }
inline __nv_bfloat16 __hmul(__nv_bfloat16 a, __nv_bfloat16 b) { return a * b; }
inline __nv_bfloat16 __hdiv(__nv_bfloat16 a, __nv_bfloat16 b) { return a / b; }
inline __nv_bfloat16 __hneg(__nv_bfloat16 a) { return -a; }
inline __nv_bfloat16 __habs(__nv_bfloat16 a) { a.x &= 0x7fffu; return a; }
// Keeps the product unrounded until c is added, whereas a * b + c with the operators would round
// to 16 bits in between.
inline __nv_bfloat16 __hfma(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) { return __nv_bfloat16(std::fma(float(a), float(b), float(c))); }
inline __nv_bfloat16 __hmax(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) > float(b) ? a : b; }
inline __nv_bfloat16 __hmin(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) < float(b) ? a : b; }
inline bool __heq(__nv_bfloat16 a, __nv_bfloat16 b) { return a == b; }
inline bool __hlt(__nv_bfloat16 a, __nv_bfloat16 b) { return a < b; }
inline bool __hgt(__nv_bfloat16 a, __nv_bfloat16 b) { return a > b; }
// Only a NaN differs from itself.
inline bool __hisnan(__nv_bfloat16 a) { return float(a) != float(a); }
inline __nv_bfloat162 __hadd2(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.x + b.x, a.y + b.y}; }
inline __nv_bfloat162 __hmul2(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.x * b.x, a.y * b.y}; }
inline __nv_bfloat162 __hfma2(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) { return {__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; }
inline __nv_bfloat16 hsqrt(__nv_bfloat16 a) { return __nv_bfloat16(std::sqrt(float(a))); }
inline __nv_bfloat16 hexp(__nv_bfloat16 a) { return __nv_bfloat16(std::exp(float(a))); }
inline __nv_bfloat16 hlog(__nv_bfloat16 a) { return __nv_bfloat16(std::log(float(a))); }
inline __nv_bfloat16 atomicAdd(__nv_bfloat16 *p, __nv_bfloat16 v) {
  // Works on the raw 16 bits so that the exchange compares patterns; a NaN, unequal to itself as a
  // float, can still be replaced.
  unsigned short *u = &p->x, old = __atomic_load_n(u, __ATOMIC_RELAXED), next;
  do {
    // A failed exchange reloads old with the current value, so the sum is rebuilt from it on each
    // turn. The weak form may also fail for no reason, which costs one more turn. Relaxed order
    // makes the add atomic but orders no other memory.
    next = __nv_bfloat16(zsim::bf16_bits_to_float(old) + float(v)).x;
  } while (!__atomic_compare_exchange_n(u, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  // Returns the value from before the add: 1.0 plus 2.0 stores 0x4040 and returns 1.0.
  return __ushort_as_bfloat16(old);
}
