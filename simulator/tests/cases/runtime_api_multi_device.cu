// The runtime API of multi-GPU and device-query programs, on the one device: a loop over
// cudaGetDeviceCount with cudaSetDevice and the properties a query prints, peer access asked
// for and refused, peer copies, the PCI identifier read back, stream-attached managed memory,
// 2D memset and event recording with flags, pinned memory's flags.
// expect-stdout: Device 0: "GV100", compute capability 7.0, 80 multiprocessors
// expect-stdout: disable: cudaErrorPeerAccessNotEnabled
// expect-stdout: PASS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err = (call);                                                           \
    if (err != cudaSuccess) {                                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(err));      \
      exit(EXIT_FAILURE);                                                               \
    }                                                                                   \
  } while (0)
__global__ void inc(int *p, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] += 1;
}
int main() {
  int count = 0;
  CHECK(cudaGetDeviceCount(&count));
  for (int dev = 0; dev < count; ++dev) {
    CHECK(cudaSetDevice(dev));
    cudaDeviceProp prop;
    CHECK(cudaGetDeviceProperties(&prop, dev));
    printf("Device %d: \"%s\", compute capability %d.%d, %d multiprocessors\n", dev, prop.name,
           prop.major, prop.minor, prop.multiProcessorCount);
    if (prop.sharedMemPerBlock != 49152 || prop.maxThreadsDim[2] != 64 || prop.l2CacheSize <= 0 ||
        prop.memoryClockRate <= 0 || prop.warpSize != 32) {
      printf("FAIL properties\n");
      return 1;
    }
    for (int peer = 0; peer < count; ++peer) {
      int can = 1;
      CHECK(cudaDeviceCanAccessPeer(&can, dev, peer));
      if (peer != dev && can) CHECK(cudaDeviceEnablePeerAccess(peer, 0));
    }
  }
  cudaError_t e = cudaDeviceDisablePeerAccess(0);
  printf("disable: %s\n", cudaGetErrorName(e));
  cudaGetLastError();
  char bus[32];
  int back = -1;
  CHECK(cudaDeviceGetPCIBusId(bus, sizeof bus, 0));
  CHECK(cudaDeviceGetByPCIBusId(&back, bus));
  if (back != 0 || cudaDeviceGetByPCIBusId(&back, "0000:02:00.0") != cudaErrorInvalidDevice) {
    printf("FAIL bus id\n");
    return 1;
  }
  cudaGetLastError();

  const int n = 1000;
  int *m, *d;
  cudaStream_t s;
  cudaEvent_t done;
  CHECK(cudaStreamCreate(&s));
  CHECK(cudaEventCreate(&done));
  CHECK(cudaMallocManaged(&m, n * sizeof(int), cudaMemAttachHost));
  CHECK(cudaStreamAttachMemAsync(s, m, 0, cudaMemAttachSingle));
  for (int i = 0; i < n; i++) m[i] = i;
  inc<<<(n + 255) / 256, 256, 0, s>>>(m, n);
  CHECK(cudaEventRecordWithFlags(done, s, 0));
  CHECK(cudaEventSynchronize(done));
  CHECK(cudaMalloc(&d, n * sizeof(int)));
  CHECK(cudaMemcpyPeerAsync(d, 0, m, 0, n * sizeof(int), s));
  CHECK(cudaMemset2DAsync(d, 100 * sizeof(int), 0, 10 * sizeof(int), 10, s));
  CHECK(cudaStreamSynchronize(s));
  int *h;
  unsigned flags = 0;
  CHECK(cudaHostAlloc(&h, n * sizeof(int), cudaHostAllocDefault));
  CHECK(cudaHostGetFlags(&flags, h));
  CHECK(cudaMemcpy(h, d, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; i++) {
    int want = (i % 100 < 10) ? 0 : i + 1;
    if (h[i] != want) {
      printf("FAIL at %d: %d, expected %d\n", i, h[i], want);
      return 1;
    }
  }
  if (!(flags & cudaHostAllocMapped)) {
    printf("FAIL flags %u\n", flags);
    return 1;
  }
  CHECK(cudaFreeHost(h));
  CHECK(cudaFree(d));
  CHECK(cudaFree(m));
  CHECK(cudaEventDestroy(done));
  CHECK(cudaStreamDestroy(s));
  printf("PASS\n");
  return 0;
}
