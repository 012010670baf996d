// Vector types with the GPU's sizes and alignments (a structure holding a float4, structures
// of arrays and arrays of aligned structures), and cuComplex.h's complex numbers.
// expect-stdout: PASS
#include <cstdio>
#include <cstdlib>
struct Particles { float *x, *y, *vx, *vy; int n; };
struct __align__(16) Particle { float x, y, vx, vy; };
struct Body { float4 pos; float mass; };
__global__ void step_soa(Particles p, float dt) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.n) return;
  p.x[i] += p.vx[i] * dt;
  p.y[i] += p.vy[i] * dt;
}
__global__ void step_aos(Particle *p, int n, float dt) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) { Particle q = p[i]; q.x += q.vx * dt; q.y += q.vy * dt; p[i] = q; }
}
__global__ void weigh(const Body *b, float *m, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) m[i] = b[i].mass * b[i].pos.w;
}
#include <cuComplex.h>
__global__ void cmul(const cuFloatComplex *a, const cuFloatComplex *b, cuFloatComplex *c, float *mag, int n) {
  int i = threadIdx.x;
  if (i < n) {
    c[i] = cuCaddf(cuCmulf(a[i], b[i]), make_cuFloatComplex(1.0f, 0.0f));
    mag[i] = cuCabsf(a[i]) + cuCrealf(cuConjf(b[i])) + cuCimagf(cuConjf(b[i]));
  }
}
__global__ void zdiv(cuDoubleComplex *z) { z[0] = cuCdiv(z[0], make_cuDoubleComplex(0.0, 1.0)); }
static int layouts() {
  const int n = 1024;
  Particles h, d;
  h.n = d.n = n;
  float **hs[4] = {&h.x, &h.y, &h.vx, &h.vy};
  float **ds[4] = {&d.x, &d.y, &d.vx, &d.vy};
  for (int k = 0; k < 4; ++k) {
    *hs[k] = (float *)malloc(n * sizeof(float));
    for (int i = 0; i < n; ++i) (*hs[k])[i] = (float)(i + k);
    cudaMalloc((void **)ds[k], n * sizeof(float));
    cudaMemcpy(*ds[k], *hs[k], n * sizeof(float), cudaMemcpyHostToDevice);
  }
  step_soa<<<n / 256, 256>>>(d, 0.5f);
  cudaMemcpy(h.x, d.x, n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) if (h.x[i] != i + 0.5f * (i + 2)) { printf("soa\n"); return 1; }
  Particle *hp = new Particle[n], *dp;
  for (int i = 0; i < n; ++i) hp[i] = Particle{(float)i, 0, 1, 2};
  cudaMalloc(&dp, n * sizeof(Particle));
  cudaMemcpy(dp, hp, n * sizeof(Particle), cudaMemcpyHostToDevice);
  step_aos<<<(n + 255) / 256, 256>>>(dp, n, 2.0f);
  cudaMemcpy(hp, dp, n * sizeof(Particle), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) if (hp[i].x != i + 2 || hp[i].y != 4) { printf("aos\n"); return 1; }
  printf("sizeof Particle %zu Body %zu float4 %zu align %zu double2 %zu align %zu int2 align %zu\n",
         sizeof(Particle), sizeof(Body), sizeof(float4), alignof(float4), sizeof(double2), alignof(double2), alignof(int2));
  if (sizeof(Body) != 32 || alignof(float4) != 16 || alignof(double2) != 16 || alignof(int2) != 8 || alignof(float2) != 8) { printf("vector alignment\n"); return 1; }
  Body hb[4]; for (int i = 0; i < 4; ++i) hb[i] = Body{make_float4(0, 0, 0, (float)i), 2.0f};
  Body *db; float *dm; cudaMalloc(&db, sizeof hb); cudaMalloc(&dm, 4 * sizeof(float));
  cudaMemcpy(db, hb, sizeof hb, cudaMemcpyHostToDevice);
  weigh<<<1, 4>>>(db, dm, 4);
  float hm[4]; cudaMemcpy(hm, dm, sizeof hm, cudaMemcpyDeviceToHost);
  for (int i = 0; i < 4; ++i) if (hm[i] != 2.0f * i) return 1;
  return 0;
}
static int complex_numbers() {
  const int n = 4;
  cuFloatComplex ha[n], hb[n];
  for (int i = 0; i < n; ++i) { ha[i] = make_cuFloatComplex(3.0f, 4.0f); hb[i] = make_cuFloatComplex((float)i, 1.0f); }
  cuFloatComplex *a, *b, *c; float *mag;
  cudaMalloc(&a, sizeof ha); cudaMalloc(&b, sizeof hb); cudaMalloc(&c, sizeof ha); cudaMallocManaged(&mag, n * 4);
  cudaMemcpy(a, ha, sizeof ha, cudaMemcpyHostToDevice); cudaMemcpy(b, hb, sizeof hb, cudaMemcpyHostToDevice);
  cmul<<<1, n>>>(a, b, c, mag, n);
  cuFloatComplex hc[n]; cudaMemcpy(hc, c, sizeof hc, cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) {
    if (cuCrealf(hc[i]) != 3.0f * i - 4.0f + 1.0f || cuCimagf(hc[i]) != 3.0f + 4.0f * i || mag[i] != 5.0f + i - 1.0f) { printf("c %d\n", i); return 1; }
  }
  cuDoubleComplex *z; cudaMallocManaged(&z, sizeof *z);
  *z = make_cuDoubleComplex(2.0, 4.0);
  zdiv<<<1, 1>>>(z);
  cudaDeviceSynchronize();
  if (cuCreal(*z) != 4.0 || cuCimag(*z) != -2.0) { printf("z %f %f\n", cuCreal(*z), cuCimag(*z)); return 1; }
  return 0;
}
int main() {
  if (layouts() || complex_numbers()) return 1;
  printf("PASS\n");
}
