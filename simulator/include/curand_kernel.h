// Device-side random numbers: the XORWOW generator (Marsaglia's xorshift with a Weyl
// sequence) and the distributions programs draw from it. Sequences are statistically sound
// but not the same numbers a GPU's library gives: a subsequence here is a seed mixed in, not
// a jump ahead of 2^67 draws.
#pragma once
#include <cmath>
#include "cuda_runtime.h"

// The whole state of one sequence: v holds the xorshift words, d the Weyl counter added to each
// output, and the boxmuller fields the spare half of a normal pair. curand_init must fill it
// before the first draw. Each draw changes it in place, so two threads need a state each, and a
// copy repeats the sequence from that point.
struct curandStateXORWOW {
  unsigned int d, v[5];
  int boxmuller_flag;
  float boxmuller_extra;
  double boxmuller_extra_double;
};
typedef curandStateXORWOW curandState_t;
typedef curandStateXORWOW curandState;
// The other generators' names are aliases of the same struct, so a program that uses them compiles
// but draws XORWOW numbers, and functions cannot be overloaded on these types.
typedef curandStateXORWOW curandStatePhilox4_32_10_t;
typedef curandStateXORWOW curandStateMRG32k3a_t;
typedef curandStateXORWOW curandStateMRG32k3a;
typedef curandStateXORWOW curandStatePhilox4_32_10;

namespace zsim {
// Spreads a seed into well-mixed words. x is advanced by reference, so repeated calls on the same
// variable give different values.
inline unsigned long long splitmix64(unsigned long long &x) {
  unsigned long long z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace zsim

inline unsigned int curand(curandStateXORWOW *s) {
  // Taken from the oldest word before the shift below overwrites it. The words then move down from
  // the low end; the reverse order would copy one word into all of them.
  unsigned int t = s->v[0] ^ (s->v[0] >> 2);
  s->v[0] = s->v[1];
  s->v[1] = s->v[2];
  s->v[2] = s->v[3];
  s->v[3] = s->v[4];
  s->v[4] = (s->v[4] ^ (s->v[4] << 4)) ^ (t ^ (t << 1));
  // The counter wraps modulo 2^32, which unsigned arithmetic defines.
  s->d += 362437;
  return s->v[4] + s->d;
}

// Steps one draw at a time, so the cost grows with n. It counts raw draws and leaves a stored
// normal in place.
inline void skipahead(unsigned long long n, curandStateXORWOW *s) {
  while (n--) curand(s);
}

inline void curand_init(unsigned long long seed, unsigned long long subsequence,
                        unsigned long long offset, curandStateXORWOW *s) {
  // Subsequence 0 leaves the seed as it is; other values flip bits of it, so equal seeds give
  // different starting states.
  unsigned long long x = seed ^ (subsequence * 0xd1342543de82ef95ull);
  zsim::splitmix64(x);
  for (int i = 0; i < 5; ++i) {
    s->v[i] = (unsigned int)zsim::splitmix64(x);
    // An xorshift state of all zeros would stay zero for good, so no word is allowed to start at
    // zero.
    if (s->v[i] == 0) s->v[i] = 0x2545f491u + i;
  }
  s->d = 6615241u + (unsigned int)zsim::splitmix64(x);
  // Without this a state set up again could return a normal left over from its earlier sequence.
  s->boxmuller_flag = 0;
  skipahead(offset, s);
}

// (0, 1], as the GPU's library gives.
inline float curand_uniform(curandStateXORWOW *s) {
  // The added half step keeps a draw of 0 above zero, so logf stays finite in curand_normal. The
  // largest draw rounds to 1.0f, which is why 1 is included.
  float u = (float)(curand(s) * 2.3283064365386963e-10 + 1.1641532182693481e-10);
  return u > 1.0f ? 1.0f : u;
}
inline double curand_uniform_double(curandStateXORWOW *s) {
  // The declarators are evaluated in order, so hi is the earlier draw. Shifted by 21 it fills bits
  // 21 to 52, and lo fills the rest, overlapping its lowest 11 bits, for 53 bits in all.
  unsigned long long hi = curand(s), lo = curand(s);
  return ((hi << 21) ^ lo) * (1.0 / 9007199254740992.0) + (0.5 / 9007199254740992.0);
}
// Box-Muller: two uniforms give a radius and an angle, and so two normals. The cosine half is
// returned and the sine half is kept for the next call, so only every second call draws from the
// sequence.
inline float curand_normal(curandStateXORWOW *s) {
  if (s->boxmuller_flag) {
    s->boxmuller_flag = 0;
    return s->boxmuller_extra;
  }
  float u = curand_uniform(s), v = curand_uniform(s);
  float r = sqrtf(-2.0f * logf(u));
  s->boxmuller_extra = r * sinf(6.2831853f * v);
  s->boxmuller_flag = 1;
  return r * cosf(6.2831853f * v);
}
// Returns the cosine half only and does not touch the stored float half, so float and double calls
// can be mixed.
inline double curand_normal_double(curandStateXORWOW *s) {
  double u = curand_uniform_double(s), v = curand_uniform_double(s);
  return sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v);
}
inline float curand_log_normal(curandStateXORWOW *s, float mean, float stddev) { return expf(mean + stddev * curand_normal(s)); }
inline double curand_log_normal_double(curandStateXORWOW *s, double mean, double stddev) { return exp(mean + stddev * curand_normal_double(s)); }
inline unsigned int curand_poisson(curandStateXORWOW *s, double lambda) {
  // For large means the loop below would need about lambda draws and exp(-lambda) would shrink
  // toward zero, so a rounded normal with the same mean and variance is used, cut off at 0.
  if (lambda > 64) {
    double v = lambda + sqrt(lambda) * curand_normal_double(s);
    return v < 0 ? 0u : (unsigned int)(v + 0.5);
  }
  double l = exp(-lambda), p = 1.0;
  unsigned int k = 0;
  // Multiplies uniforms until the product falls to exp(-lambda). With lambda 1 the limit is 0.368;
  // uniforms 0.7, 0.6 and 0.8 give 0.7, 0.42 and 0.336, so k is 3 and the result is 2.
  do {
    ++k;
    p *= curand_uniform_double(s);
  } while (p > l);
  return k - 1;
}
// The first value gets its own variable because the order in which function arguments are
// evaluated is unspecified; two draws inside the call could land in either component. The other
// vector functions do the same.
inline float2 curand_normal2(curandStateXORWOW *s) { float a = curand_normal(s); return make_float2(a, curand_normal(s)); }
inline float4 curand_uniform4(curandStateXORWOW *s) {
  float a = curand_uniform(s), b = curand_uniform(s), c = curand_uniform(s);
  return make_float4(a, b, c, curand_uniform(s));
}
inline float4 curand_normal4(curandStateXORWOW *s) {
  float a = curand_normal(s), b = curand_normal(s), c = curand_normal(s);
  return make_float4(a, b, c, curand_normal(s));
}
inline double2 curand_uniform2_double(curandStateXORWOW *s) { double a = curand_uniform_double(s); return make_double2(a, curand_uniform_double(s)); }
inline double2 curand_normal2_double(curandStateXORWOW *s) { double a = curand_normal_double(s); return make_double2(a, curand_normal_double(s)); }
inline float2 curand_log_normal2(curandStateXORWOW *s, float mean, float stddev) {
  float2 n = curand_normal2(s);
  return make_float2(expf(mean + stddev * n.x), expf(mean + stddev * n.y));
}
inline float4 curand_log_normal4(curandStateXORWOW *s, float mean, float stddev) {
  float4 n = curand_normal4(s);
  return make_float4(expf(mean + stddev * n.x), expf(mean + stddev * n.y), expf(mean + stddev * n.z), expf(mean + stddev * n.w));
}
// Four numbers at a time, as the Philox generator gives them.
inline uint4 curand4(curandStateXORWOW *s) {
  unsigned a = curand(s), b = curand(s), c = curand(s);
  return make_uint4(a, b, c, curand(s));
}
