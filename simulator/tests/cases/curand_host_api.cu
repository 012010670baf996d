// curand's host API as Monte Carlo examples use it: a generator filling device memory that a
// kernel then reads, a host generator, normal numbers in pairs, and its status codes.
// expect-stdout: PASS
#include <cstdio>
#include <cstdlib>
#include <curand.h>
#define CURAND_CALL(x) do { if ((x) != CURAND_STATUS_SUCCESS) { printf("Error at %s:%d\n", __FILE__, __LINE__); return EXIT_FAILURE; } } while (0)
__global__ void inside(const float *xy, int n, unsigned long long *hits) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    float x = xy[2 * i], y = xy[2 * i + 1];
    if (x * x + y * y <= 1.0f) atomicAdd(hits, 1ull);
  }
}
int main() {
  const int n = 200000;
  curandGenerator_t gen;
  float *dev_xy;
  unsigned long long *hits;
  cudaMalloc(&dev_xy, 2 * n * sizeof(float));
  cudaMallocManaged(&hits, sizeof *hits);
  *hits = 0;
  CURAND_CALL(curandCreateGenerator(&gen, CURAND_RNG_PSEUDO_DEFAULT));
  CURAND_CALL(curandSetPseudoRandomGeneratorSeed(gen, 1234ULL));
  CURAND_CALL(curandGenerateUniform(gen, dev_xy, 2 * n));
  inside<<<(n + 255) / 256, 256>>>(dev_xy, n, hits);
  cudaDeviceSynchronize();
  double pi = 4.0 * *hits / n;
  if (pi < 3.12 || pi > 3.16) { printf("pi %f\n", pi); return 1; }
  // The same seed gives the same numbers.
  float first[4], again[4];
  cudaMemcpy(first, dev_xy, sizeof first, cudaMemcpyDeviceToHost);
  CURAND_CALL(curandSetPseudoRandomGeneratorSeed(gen, 1234ULL));
  CURAND_CALL(curandGenerateUniform(gen, dev_xy, 4));
  cudaMemcpy(again, dev_xy, sizeof again, cudaMemcpyDeviceToHost);
  for (int i = 0; i < 4; ++i) if (first[i] != again[i] || first[i] <= 0 || first[i] > 1) return 1;
  if (curandGenerateNormal(gen, dev_xy, 3, 0.0f, 1.0f) != CURAND_STATUS_LENGTH_NOT_MULTIPLE) return 1;
  CURAND_CALL(curandDestroyGenerator(gen));
  curandGenerator_t host_gen;
  CURAND_CALL(curandCreateGeneratorHost(&host_gen, CURAND_RNG_PSEUDO_XORWOW));
  double *normals = (double *)malloc(10000 * sizeof(double));
  CURAND_CALL(curandGenerateNormalDouble(host_gen, normals, 10000, 5.0, 2.0));
  double mean = 0;
  for (int i = 0; i < 10000; ++i) mean += normals[i] / 10000;
  if (mean < 4.9 || mean > 5.1) { printf("mean %f\n", mean); return 1; }
  CURAND_CALL(curandDestroyGenerator(host_gen));
  curandGenerator_t quasi;
  if (curandCreateGenerator(&quasi, CURAND_RNG_QUASI_SOBOL32) != CURAND_STATUS_TYPE_ERROR) return 1;
  printf("PASS\n");
}
