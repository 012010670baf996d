// Single and double complex numbers as CUDA's programs use them: the vector types float2 and
// double2, with x the real part and y the imaginary part.
#pragma once
#include <cmath>
#include "cuda_runtime.h"

// Complex arithmetic as free functions that take and return plain vector values, with no shared
// state. The float functions come first, and the double ones repeat the same formulas in double
// precision. Two conversions at the end link the two sets.
typedef float2 cuFloatComplex;
typedef double2 cuDoubleComplex;
typedef cuFloatComplex cuComplex;

inline float cuCrealf(cuFloatComplex x) { return x.x; }
inline float cuCimagf(cuFloatComplex x) { return x.y; }
inline cuFloatComplex make_cuFloatComplex(float r, float i) { return make_float2(r, i); }
inline cuComplex make_cuComplex(float r, float i) { return make_float2(r, i); }
inline cuFloatComplex cuConjf(cuFloatComplex x) { return make_float2(x.x, -x.y); }
inline cuFloatComplex cuCaddf(cuFloatComplex a, cuFloatComplex b) { return make_float2(a.x + b.x, a.y + b.y); }
inline cuFloatComplex cuCsubf(cuFloatComplex a, cuFloatComplex b) { return make_float2(a.x - b.x, a.y - b.y); }
// (1 + 2i) * (3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10.
inline cuFloatComplex cuCmulf(cuFloatComplex a, cuFloatComplex b) {
  return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
// Division scaled by the divisor's larger part, so that its square does not overflow.
inline cuFloatComplex cuCdivf(cuFloatComplex a, cuFloatComplex b) {
  // s is the sum of both magnitudes, so |br| + |bi| is about 1 and the sum of their squares lies
  // between about 0.5 and 1. A zero divisor makes q infinite and both parts of the result NaN.
  float s = std::fabs(b.x) + std::fabs(b.y), q = 1.0f / s;
  float ar = a.x * q, ai = a.y * q, br = b.x * q, bi = b.y * q;
  // q now becomes the reciprocal of the scaled square. The scale cancels, as numerator and
  // denominator both carry it twice: (1 + 2i) / (3 + 4i) gives 0.44 + 0.08i.
  q = 1.0f / (br * br + bi * bi);
  return make_float2((ar * br + ai * bi) * q, (ai * br - ar * bi) * q);
}
// hypot avoids the overflow that squaring large parts directly could cause.
inline float cuCabsf(cuFloatComplex x) { return std::hypot(x.x, x.y); }
// Computes x * y + d with ordinary products and sums, without calling std::fma.
inline cuFloatComplex cuCfmaf(cuFloatComplex x, cuFloatComplex y, cuFloatComplex d) {
  return make_float2(x.x * y.x - x.y * y.y + d.x, x.x * y.y + x.y * y.x + d.y);
}

inline double cuCreal(cuDoubleComplex x) { return x.x; }
inline double cuCimag(cuDoubleComplex x) { return x.y; }
inline cuDoubleComplex make_cuDoubleComplex(double r, double i) { return make_double2(r, i); }
inline cuDoubleComplex cuConj(cuDoubleComplex x) { return make_double2(x.x, -x.y); }
inline cuDoubleComplex cuCadd(cuDoubleComplex a, cuDoubleComplex b) { return make_double2(a.x + b.x, a.y + b.y); }
inline cuDoubleComplex cuCsub(cuDoubleComplex a, cuDoubleComplex b) { return make_double2(a.x - b.x, a.y - b.y); }
inline cuDoubleComplex cuCmul(cuDoubleComplex a, cuDoubleComplex b) {
  return make_double2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
inline cuDoubleComplex cuCdiv(cuDoubleComplex a, cuDoubleComplex b) {
  // Same scaling as in cuCdivf, and the same NaN result for a zero divisor.
  double s = std::fabs(b.x) + std::fabs(b.y), q = 1.0 / s;
  double ar = a.x * q, ai = a.y * q, br = b.x * q, bi = b.y * q;
  q = 1.0 / (br * br + bi * bi);
  return make_double2((ar * br + ai * bi) * q, (ai * br - ar * bi) * q);
}
inline double cuCabs(cuDoubleComplex x) { return std::hypot(x.x, x.y); }
inline cuDoubleComplex cuCfma(cuDoubleComplex x, cuDoubleComplex y, cuDoubleComplex d) {
  return make_double2(x.x * y.x - x.y * y.y + d.x, x.x * y.y + x.y * y.x + d.y);
}
inline cuDoubleComplex cuComplexFloatToDouble(cuFloatComplex c) { return make_double2(c.x, c.y); }
// Each part is rounded to float, so a round trip through cuComplexFloatToDouble does not restore
// the lost digits.
inline cuFloatComplex cuComplexDoubleToFloat(cuDoubleComplex c) { return make_float2((float)c.x, (float)c.y); }
