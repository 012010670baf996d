// Intrinsics and math functions as programs call them: rounding conversions, the integer
// and SIMD intrinsics, the inverse error functions, isnan and friends unqualified, the
// constants of math_constants.h, clock() and clock64() in a kernel.
// expect-stdout: PASS
#include <cstdio>
#include <cmath>
#include <math_constants.h>
#include <cuda_fp16.h>
__global__ void k(const float *__restrict__ in, float *f, int *i, unsigned *u, double *d) {
  float x = __ldg(&in[0]);
  f[0] = __fmul_rn(x, 3.0f);
  f[1] = __fadd_rn(x, 0.25f);
  f[2] = __int_as_float(0x3f800000);
  f[3] = __fsqrt_rn(16.0f);
  f[4] = __frcp_rn(4.0f);
  f[5] = __saturatef(1.7f);
  f[6] = __fdividef(1.0f, 8.0f);
  f[7] = __uint_as_float(0x40000000u);
  f[8] = __expf(0.0f) + __logf(1.0f) + __sinf(0.0f);
  f[9] = fmaf(2.0f, 3.0f, 1.0f);
  f[10] = __fmaf_rn(2.0f, 3.0f, 1.0f);
  f[11] = rsqrtf(4.0f);
  f[12] = __powf(2.0f, 10.0f);
  f[13] = CUDART_PI_F;
  f[14] = __int2float_rn(7);
  f[15] = __half2float(__float2half(0.5f));
  i[0] = __float2int_rn(2.5f);
  i[1] = __float2int_rn(3.5f);
  i[2] = __float2int_rz(-2.7f);
  i[3] = __float2int_rd(-2.2f);
  i[4] = __float2int_ru(2.2f);
  i[5] = __mul24(1000, -3);
  i[6] = __double2hiint(1.0);
  i[7] = __double2loint(1.0);
  i[8] = __float_as_int(1.0f);
  i[9] = __clz(1);
  i[10] = __ffs(8);
  i[11] = __popc(0xff00ff);
  i[12] = __popcll(0xffffffffffULL);
  i[13] = __mulhi(0x40000000, 8);
  i[14] = __double2int_rn(-1.5);
  i[15] = __float2ll_rn(1e10f) > 0;
  u[0] = __umul24(0x1000001u, 3u);
  u[1] = __sad(3, 10, 5u);
  u[2] = __usad(10u, 3u, 1u);
  u[3] = __brev(1u);
  u[4] = __byte_perm(0x33221100u, 0x77665544u, 0x4321u);
  u[5] = __float2uint_rn(3.6f);
  u[6] = __umulhi(0x80000000u, 4u);
  u[7] = __funnelshift_l(0x80000000u, 1u, 1);
  u[8] = __float_as_uint(-0.0f);
  u[9] = __vabsdiffu4(0x01020304u, 0x02020202u);
  u[10] = __vaddus4(0xff010203u, 0x01010101u);
  u[11] = __vsadu4(0x01020304u, 0x04030201u);
  u[12] = __vcmpgtu2(0x00050001u, 0x00030002u);
  u[13] = (unsigned)__float2int_rn(3e10f) + __float2uint_rz(-1.0f);
  d[0] = __hiloint2double(0x3ff00000, 0);
  d[1] = __dmul_rn(1.5, 2.0);
  d[2] = __longlong_as_double(0x4000000000000000LL);
  d[3] = __fma_rn(1.0, 2.0, 3.0);
  d[4] = CUDART_PI;
  d[5] = __ll2double_rn(5);
  d[6] = __uint2double_rn(6u);
  d[7] = __dsqrt_rn(49.0);
}
__global__ void m(float *f, double *d, int *b) {
  f[0] = erfinvf(0.5f);
  f[1] = erfcinvf(0.5f);
  f[2] = normcdfinvf(0.975f);
  f[3] = exp2f(3.0f) + log1pf(0.0f) + expm1f(0.0f);
  f[4] = fminf(1.0f, 2.0f) + fmaxf(1.0f, 2.0f);
  f[5] = copysignf(3.0f, -1.0f);
  f[6] = fdimf(5.0f, 3.0f);
  f[7] = truncf(-2.7f) + roundf(2.5f) + rintf(2.5f);
  f[8] = hypotf(3.0f, 4.0f);
  f[9] = cbrtf(27.0f);
  f[10] = lgammaf(1.0f) + tgammaf(4.0f);
  f[11] = fmodf(7.5f, 2.0f);
  f[12] = CUDART_INF_F > 1e30f ? 1.0f : 0.0f;
  f[13] = sqrtf(CUDART_SQRT_2PI_F * 0 + 4.0f);
  f[14] = ldexpf(1.0f, 4);
  f[15] = max(1.0f, 3.0f) + min(2, 5);
  d[0] = erfinv(0.5);
  d[1] = normcdfinv(0.5);
  d[2] = rsqrt(4.0);
  d[3] = CUDART_NAN != CUDART_NAN;
  d[4] = fma(2.0, 3.0, 4.0);
  d[5] = nextafter(1.0, 2.0) > 1.0;
  int e; d[6] = frexp(8.0, &e) * e;
  float ip; d[7] = modff(2.5f, &ip) + ip;
  b[0] = isnan(CUDART_NAN_F);
  b[1] = isinf(CUDART_INF);
  b[2] = signbit(-1.0f) != 0;
  b[3] = isfinite(1.0f);
  b[4] = __isnanf(0.0f / 0.0f);
  b[5] = lrintf(2.6f);
  b[6] = llroundf(-2.5f);
  b[7] = ilogbf(8.0f);
  b[8] = abs(-4) + (int)fabsf(-1.0f) + (int)fabs(-1.0);
  b[9] = llabs(-5LL);
}
__global__ void timed(float *out, clock_t *timer, long long *t64) {
  clock_t start = clock();
  long long s64 = clock64();
  float acc = 0;
  for (int i = 0; i < 1000; ++i) acc += sinf(i * 0.001f);
  out[threadIdx.x] = acc;
  timer[threadIdx.x] = clock() - start;
  t64[threadIdx.x] = clock64() - s64;
}
static int intrinsics() {
  float *in, *f; int *i; unsigned *u; double *d;
  cudaMallocManaged(&in, 4); cudaMallocManaged(&f, 64); cudaMallocManaged(&i, 64); cudaMallocManaged(&u, 64); cudaMallocManaged(&d, 64);
  in[0] = 1.5f;
  k<<<1, 1>>>(in, f, i, u, d);
  if (cudaDeviceSynchronize() != cudaSuccess) return 1;
  float fe[] = {4.5f, 1.75f, 1.0f, 4.0f, 0.25f, 1.0f, 0.125f, 2.0f, 1.0f, 7.0f, 7.0f, 0.5f, 1024.0f, 3.14159265f, 7.0f, 0.5f};
  int ie[] = {2, 4, -2, -3, 3, -3000, 0x3ff00000, 0, 0x3f800000, 31, 4, 16, 40, 2, -2, 1};
  unsigned ue[] = {3u, 12u, 8u, 0x80000000u, 0x44332211u, 4u, 2u, 3u, 0x80000000u, 0x01000102u, 0xff020304u, 8u, 0xffff0000u, 0x7fffffffu};
  double de[] = {1.0, 3.0, 2.0, 5.0, 3.141592653589793, 5.0, 6.0, 7.0};
  int bad = 0;
  for (int k = 0; k < 16; ++k) if (fabsf(f[k] - fe[k]) > 1e-6f) { printf("f[%d] = %g, not %g\n", k, f[k], fe[k]); bad = 1; }
  for (int k = 0; k < 16; ++k) if (i[k] != ie[k]) { printf("i[%d] = %d, not %d\n", k, i[k], ie[k]); bad = 1; }
  for (int k = 0; k < 14; ++k) if (u[k] != ue[k]) { printf("u[%d] = %#x, not %#x\n", k, u[k], ue[k]); bad = 1; }
  for (int k = 0; k < 8; ++k) if (d[k] != de[k]) { printf("d[%d] = %g, not %g\n", k, d[k], de[k]); bad = 1; }
  if (bad) return 1;
  return 0;
}
static int math() {
  float *f; double *d; int *b;
  cudaMallocManaged(&f, 16 * 4); cudaMallocManaged(&d, 8 * 8); cudaMallocManaged(&b, 10 * 4);
  m<<<1, 1>>>(f, d, b);
  cudaDeviceSynchronize();
  float fe[] = {0.4769363f, 0.4769363f, 1.959964f, 8.0f, 3.0f, -3.0f, 2.0f, 3.0f, 5.0f, 3.0f, 6.0f, 1.5f, 1.0f, 2.0f, 16.0f, 5.0f};
  double de[] = {0.4769362762044699, 0.0, 0.5, 1, 10, 1, 2.0, 2.5};
  int be[] = {1, 1, 1, 1, 1, 3, -3, 3, 6, 5};
  int bad = 0;
  for (int i = 0; i < 16; ++i) if (fabsf(f[i] - fe[i]) > 1e-5f * fmaxf(1.0f, fabsf(fe[i]))) { printf("f[%d] %.7g not %.7g\n", i, f[i], fe[i]); bad = 1; }
  for (int i = 0; i < 8; ++i) if (fabs(d[i] - de[i]) > 1e-12) { printf("d[%d] %.15g not %.15g\n", i, d[i], de[i]); bad = 1; }
  for (int i = 0; i < 10; ++i) if (b[i] != be[i]) { printf("b[%d] %d not %d\n", i, b[i], be[i]); bad = 1; }
  if (bad) return 1;
  return 0;
}
static int clocks() {
  float *out; clock_t *timer; long long *t64;
  cudaMallocManaged(&out, 32 * sizeof(float));
  cudaMallocManaged(&timer, 32 * sizeof(clock_t));
  cudaMallocManaged(&t64, 32 * sizeof(long long));
  timed<<<1, 32>>>(out, timer, t64);
  cudaDeviceSynchronize();
  for (int i = 0; i < 32; ++i) if (timer[i] < 0 || t64[i] < 0) { printf("negative time\n"); return 1; }
  int rate; cudaDeviceGetAttribute(&rate, cudaDevAttrClockRate, 0);
  if (rate <= 0) return 1;
  return 0;
}
int main() {
  if (intrinsics() || math() || clocks()) return 1;
  printf("PASS\n");
}
