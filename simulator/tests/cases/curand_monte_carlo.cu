// The Monte Carlo estimate of pi with curand states kept in device memory, and the Philox
// state with curand_normal4.
// expect-stdout: PASS
#include <cstdio>
#include <curand_kernel.h>
__global__ void setup(curandState *state, unsigned long long seed) {
  int id = threadIdx.x + blockIdx.x * blockDim.x;
  curand_init(seed, id, 0, &state[id]);
}
__global__ void pi(curandState *states, unsigned long long *hits, int per) {
  int id = threadIdx.x + blockIdx.x * blockDim.x;
  curandState local = states[id];
  unsigned long long count = 0;
  for (int i = 0; i < per; ++i) {
    float x = curand_uniform(&local), y = curand_uniform(&local);
    if (x * x + y * y <= 1.0f) ++count;
  }
  states[id] = local;
  atomicAdd(hits, count);
}
__global__ void normals(curandStatePhilox4_32_10_t *s, float *out) {
  int id = threadIdx.x;
  curand_init(1234, id, 0, &s[id]);
  float4 v = curand_normal4(&s[id]);
  out[id] = v.x + v.y + v.z + v.w;
  unsigned r = curand(&s[id]);
  (void)r;
}
int main() {
  const int blocks = 8, threads = 64, per = 2000;
  curandState *states; unsigned long long *hits;
  cudaMalloc(&states, blocks * threads * sizeof(curandState));
  cudaMallocManaged(&hits, sizeof *hits);
  *hits = 0;
  setup<<<blocks, threads>>>(states, 1234ULL);
  pi<<<blocks, threads>>>(states, hits, per);
  cudaDeviceSynchronize();
  double est = 4.0 * *hits / ((double)blocks * threads * per);
  printf("pi ~ %.2f\n", est);
  if (est < 3.1 || est > 3.18) return 1;
  curandStatePhilox4_32_10_t *ps; float *o;
  cudaMalloc(&ps, 64 * sizeof *ps); cudaMallocManaged(&o, 64 * 4);
  normals<<<1, 64>>>(ps, o);
  cudaDeviceSynchronize();
  float mean = 0; for (int i = 0; i < 64; ++i) mean += o[i] / 256;
  if (mean < -0.5f || mean > 0.5f) return 1;
  printf("PASS\n");
}
