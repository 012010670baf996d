// The small headers programs include beside cuda_runtime.h (vector_functions.h,
// math_functions.h, sm_32_intrinsics.h, ...), with fixed-width integer types in a kernel.
// expect-stdout: PASS
#include <cstdio>
#include <cstdint>
#include <vector_types.h>
#include <vector_functions.h>
#include <builtin_types.h>
#include <host_defines.h>
#include <math_functions.h>
#include <driver_types.h>
#include <driver_functions.h>
#include <device_functions.h>
#include <sm_20_atomic_functions.h>
#include <sm_32_intrinsics.h>
#include <cuda_runtime_api.h>
#include <cuda_device_runtime_api.h>
__global__ void k(int64_t *a, uint8_t *b) { atomicAdd((unsigned long long *)a, (unsigned long long)b[threadIdx.x]); }
int main() {
  int64_t *a; uint8_t *b;
  cudaMallocManaged(&a, 8); cudaMallocManaged(&b, 32);
  *a = 0; for (int i = 0; i < 32; ++i) b[i] = (uint8_t)i;
  k<<<1, 32>>>(a, b);
  cudaDeviceSynchronize();
  if (*a != 496) return 1;
  printf("PASS\n");
}
