// main in a C source, calling the runtime through cuda_runtime_api.h, and a kernel
// launched by an extern "C" function of a .cu.
// expect-stdout: PASS
#include <stdio.h>
#include <stdlib.h>
#include <cuda_runtime_api.h>
void launch_square(float *d, int n);
int main(void) {
  int n = 100;
  float *h = (float *)malloc(n * sizeof(float)), *d;
  for (int i = 0; i < n; ++i) h[i] = (float)i;
  if (cudaMalloc((void **)&d, n * sizeof(float)) != cudaSuccess) return 1;
  cudaMemcpy(d, h, n * sizeof(float), cudaMemcpyHostToDevice);
  launch_square(d, n);
  cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) { printf("%s\n", cudaGetErrorString(e)); return 1; }
  cudaMemcpy(h, d, n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) if (h[i] != (float)(i * i)) return 1;
  cudaFree(d);
  free(h);
  printf("PASS\n");
  return 0;
}
