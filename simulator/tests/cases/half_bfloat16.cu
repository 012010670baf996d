// Half precision beyond the basics (half and half2 by their short names, division, min and
// max, comparisons, the directed conversions, fused multiply-add with relu) and bfloat16.
// expect-stdout: PASS
#include <cstdio>
#include <cuda_fp16.h>
__global__ void k(half *h, float *f, int *i) {
  half a = __float2half(2.25f), b = __int2half_rn(2);
  f[0] = __half2float(__hdiv(a, b));
  f[1] = __half2float(__habs(__hneg(a)));
  f[2] = __half2float(hsqrt(__float2half(16.0f)));
  f[3] = __half2float(__hmax(a, b)) + __half2float(__hmin(a, b));
  i[0] = __half2int_rn(a);
  i[1] = __heq(a, a) + __hne(a, b) + __hlt(b, a) + __hge(a, b);
  i[2] = __hisnan(__float2half(0.0f / 0.0f));
  i[3] = __half_as_ushort(__float2half(1.0f));
  h[0] = __ushort_as_half((unsigned short)0x3c00);
  half2 v = __halves2half2(a, b);
  f[4] = __low2float(v) + __high2float(v);
  half2 w = __h2div(v, __float2half2_rn(2.0f));
  f[5] = __half2float(__low2half(w)) + __half2float(__high2half(w));
  f[6] = __half2float(hexp(__float2half(0.0f))) + __half2float(hlog(__float2half(1.0f)));
  f[7] = __half2float(__hsub(a, b) * __float2half(4.0f));
  h[1] = a; h[1] += b; h[1] *= __float2half(2.0f);
  f[8] = __half2float(h[1]);
  f[9] = __half2float(__float2half_rz(1.0f)) + __half2float(__float2half_rd(1.0f)) * 0;
  f[10] = __half2float(__hfma_relu(a, __float2half(-1.0f), b));
  f[11] = (float)a;
}
#include <cuda_bf16.h>
__global__ void k(const __nv_bfloat16 *a, float *out, int n) {
  int i = threadIdx.x;
  if (i < n) out[i] = __bfloat162float(__hmul(a[i], __float2bfloat16(2.0f))) + __bfloat162float(a[i] + a[i]);
}
static int halves() {
  half *h; float *f; int *i;
  cudaMallocManaged(&h, 8); cudaMallocManaged(&f, 64); cudaMallocManaged(&i, 16);
  k<<<1, 1>>>(h, f, i);
  cudaDeviceSynchronize();
  float fe[] = {1.125f, 2.25f, 4.0f, 4.25f, 4.25f, 2.125f, 1.0f, 1.0f, 8.5f, 1.0f, 0.0f, 2.25f};
  int ie[] = {2, 4, 1, 0x3c00};
  for (int k = 0; k < 12; ++k) if (f[k] != fe[k]) { printf("f[%d] %f\n", k, f[k]); return 1; }
  for (int k = 0; k < 4; ++k) if (i[k] != ie[k]) { printf("i[%d] %d\n", k, i[k]); return 1; }
  return 0;
}
static int bfloat16s() {
  const int n = 8;
  __nv_bfloat16 *a; float *o;
  cudaMallocManaged(&a, n * sizeof(__nv_bfloat16)); cudaMallocManaged(&o, n * 4);
  for (int i = 0; i < n; ++i) a[i] = __float2bfloat16((float)i);
  k<<<1, n>>>(a, o, n);
  cudaDeviceSynchronize();
  for (int i = 0; i < n; ++i) if (o[i] != 4.0f * i) { printf("%d %f\n", i, o[i]); return 1; }
  if (sizeof(__nv_bfloat16) != 2) return 1;
  return 0;
}
int main() {
  if (halves() || bfloat16s()) return 1;
  printf("PASS\n");
}
