// Prints from host code, lists the CUDA devices it sees (or why it sees none),
// echoes one line of standard input and writes one line to standard error.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

__global__ void squares(int *out) { out[threadIdx.x] = threadIdx.x * threadIdx.x; }

static void runKernel() {
  const int n = 8;
  int *device = nullptr;
  int host[n] = {};
  if (cudaMalloc(&device, sizeof host) != cudaSuccess) {
    printf("cudaMalloc failed: %s\n", cudaGetErrorString(cudaGetLastError()));
    return;
  }
  squares<<<1, n>>>(device);
  cudaError_t err = cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost);
  cudaFree(device);
  if (err != cudaSuccess) {
    printf("kernel failed: %s\n", cudaGetErrorString(err));
    return;
  }
  printf("Squares from the GPU:");
  for (int i = 0; i < n; ++i) printf(" %d", host[i]);
  printf("\n");
}

int main() {
  // Line-buffered even into a pipe, so each line reaches the service as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("Hello from the host!\n");

  int count = 0;
  cudaError_t err = cudaGetDeviceCount(&count);
  if (err != cudaSuccess) {
    printf("No CUDA device available: %s (%s)\n", cudaGetErrorName(err), cudaGetErrorString(err));
    count = 0;
  } else {
    printf("CUDA devices: %d\n", count);
  }
  for (int i = 0; i < count; ++i) {
    cudaDeviceProp prop;
    if (cudaGetDeviceProperties(&prop, i) == cudaSuccess) {
      printf("  device %d: %s, compute capability %d.%d, %zu MiB\n", i, prop.name, prop.major,
             prop.minor, prop.totalGlobalMem >> 20);
    }
  }
  if (count > 0) runKernel();

  printf("Type a line: ");
  fflush(stdout);
  char line[1024];
  if (fgets(line, sizeof line, stdin) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    printf("You typed: %s\n", line);
  } else {
    printf("No input.\n");
  }

  fprintf(stderr, "This line goes to standard error.\n");
  return 0;
}
