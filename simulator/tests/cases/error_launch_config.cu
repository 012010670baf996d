// Launches a GPU refuses: the error comes from cudaGetLastError and the kernel does not run.
// expect-stdout: 1025 threads: cudaErrorInvalidConfiguration invalid configuration argument
// expect-stdout: block z 65: cudaErrorInvalidConfiguration
// expect-stdout: grid y 65536: cudaErrorInvalidConfiguration
// expect-stdout: zero grid: cudaErrorInvalidConfiguration
// expect-stdout: 200 KiB shared: cudaErrorInvalidValue
// expect-stdout: cleared: cudaSuccess
// expect-stdout: ran: 0
// env: ZSIM_QUIET_LAUNCH=1
#include <cstdio>
__global__ void touch(int *p) { *p = 1; }
int main() {
  int *p;
  cudaMallocManaged(&p, sizeof *p);
  *p = 0;
  touch<<<1, 1025>>>(p);
  cudaError_t e = cudaGetLastError();
  printf("1025 threads: %s %s\n", cudaGetErrorName(e), cudaGetErrorString(e));
  touch<<<1, dim3(1, 1, 65)>>>(p);
  printf("block z 65: %s\n", cudaGetErrorName(cudaGetLastError()));
  touch<<<dim3(1, 65536), 1>>>(p);
  printf("grid y 65536: %s\n", cudaGetErrorName(cudaGetLastError()));
  touch<<<0, 1>>>(p);
  printf("zero grid: %s\n", cudaGetErrorName(cudaGetLastError()));
  touch<<<1, 1, 200 * 1024>>>(p);
  printf("200 KiB shared: %s\n", cudaGetErrorName(cudaGetLastError()));
  printf("cleared: %s\n", cudaGetErrorName(cudaGetLastError()));
  cudaDeviceSynchronize();
  printf("ran: %d\n", *p);
}
