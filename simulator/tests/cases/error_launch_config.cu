// Launches a GPU refuses: the error comes from cudaGetLastError and the kernel does not run.
// expect-stdout: 1025 threads: cudaErrorInvalidConfiguration invalid configuration argument
// expect-stdout: block z 65: cudaErrorInvalidConfiguration
// expect-stdout: grid y 65536: cudaErrorInvalidConfiguration
// expect-stdout: zero grid: cudaErrorInvalidConfiguration
// expect-stdout: 200 KiB shared: cudaErrorInvalidValue
// expect-stdout: 64 KiB shared, not opted in: cudaErrorInvalidValue
// expect-stdout: 64 KiB shared, opted in: cudaSuccess cudaSuccess
// expect-stdout: cleared: cudaSuccess
// expect-stdout: cooperative, resident: cudaSuccess cudaSuccess 1
// expect-stdout: cooperative, one block too many: cudaErrorCooperativeLaunchTooLarge cudaErrorCooperativeLaunchTooLarge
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
  // More than 48 KiB of dynamic shared memory needs the kernel's opt-in, as on the GPU.
  touch<<<1, 1, 64 * 1024>>>(p);
  printf("64 KiB shared, not opted in: %s\n", cudaGetErrorName(cudaGetLastError()));
  cudaError_t opt = cudaFuncSetAttribute(touch, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024);
  touch<<<1, 1, 64 * 1024>>>(p);
  printf("64 KiB shared, opted in: %s %s\n", cudaGetErrorName(opt), cudaGetErrorName(cudaGetLastError()));
  *p = 0;
  printf("cleared: %s\n", cudaGetErrorName(cudaGetLastError()));
  // As many blocks as can be resident, as the occupancy helper counts them, and one more.
  int per_sm = 0, sms = 0;
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, touch, 256, 0);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0);
  void *args[] = {&p};
  cudaError_t fits = cudaLaunchCooperativeKernel(touch, per_sm * sms, 256, args);
  printf("cooperative, resident: %s %s %d\n", cudaGetErrorName(fits),
         cudaGetErrorName(cudaDeviceSynchronize()), *p);
  *p = 0;
  cudaError_t over = cudaLaunchCooperativeKernel(touch, per_sm * sms + 1, 256, args);
  printf("cooperative, one block too many: %s %s\n", cudaGetErrorName(over),
         cudaGetErrorName(cudaGetLastError()));
  cudaDeviceSynchronize();
  printf("ran: %d\n", *p);
}
