// The runtime API's long tail: properties of the chosen model, attributes, 2D copies with a
// pitch, memset, pinned memory, streams with callbacks, events, occupancy, cudaLaunchKernel,
// function attributes and error names.
// env: ZSIM_GPU=RTX 3070
// expect-stdout: RTX 3070 8.6 46 SMs 8192 MiB 1024 threads 48 KiB shared 32 warp
// expect-stdout: attributes: 46 8 6 1536
// expect-stdout: pitch ok
// expect-stdout: callback 42
// expect-stdout: events ok
// expect-stdout: occupancy ok
// expect-stdout: launch kernel: 5 6
// expect-stdout: names ok
// expect-stdout: PASS
#include <cstdio>
#include <cstring>
__global__ void setv(int *p, int v) { p[threadIdx.x] = v; }
void CUDART_CB done(cudaStream_t, cudaError_t status, void *data) {
  if (status == cudaSuccess) printf("callback %d\n", *(int *)data);
}
int main() {
  int count = 0;
  cudaGetDeviceCount(&count);
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, 0);
  printf("%s %d.%d %d SMs %zu MiB %d threads %zu KiB shared %d warp\n", p.name, p.major, p.minor,
         p.multiProcessorCount, p.totalGlobalMem >> 20, p.maxThreadsPerBlock, p.sharedMemPerBlock >> 10, p.warpSize);
  int sms, major, minor, tpm;
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0);
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
  cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
  cudaDeviceGetAttribute(&tpm, cudaDevAttrMaxThreadsPerMultiProcessor, 0);
  printf("attributes: %d %d %d %d\n", sms, major, minor, tpm);
  if (count != 1 || cudaSetDevice(1) != cudaErrorInvalidDevice) return 1;
  cudaGetLastError();

  const int w = 10, h = 4;
  char host[h][w], back[h][w];
  for (int y = 0; y < h; ++y) for (int x = 0; x < w; ++x) host[y][x] = (char)(y * w + x);
  char *dev; size_t pitch;
  cudaMallocPitch((void **)&dev, &pitch, w, h);
  cudaMemset2D(dev, pitch, 0, w, h);
  cudaMemcpy2D(dev, pitch, host, w, w, h, cudaMemcpyHostToDevice);
  cudaMemcpy2D(back, w, dev, pitch, w, h, cudaMemcpyDeviceToHost);
  if (pitch >= (size_t)w && memcmp(host, back, sizeof host) == 0) printf("pitch ok\n");
  cudaPitchedPtr vol;
  cudaExtent ext = make_cudaExtent(w, h, 2);
  cudaMalloc3D(&vol, ext);
  char cube[2][h][w], cube_back[2][h][w];
  for (int i = 0; i < 2 * h * w; ++i) (&cube[0][0][0])[i] = (char)(i * 3);
  cudaMemcpy3DParms up = {};
  up.srcPtr = make_cudaPitchedPtr(cube, w, w, h);
  up.dstPtr = vol;
  up.extent = ext;
  up.kind = cudaMemcpyHostToDevice;
  cudaMemcpy3DParms down = {};
  down.srcPtr = vol;
  down.dstPtr = make_cudaPitchedPtr(cube_back, w, w, h);
  down.extent = ext;
  down.kind = cudaMemcpyDeviceToHost;
  if (cudaMemcpy3D(&up) != cudaSuccess || cudaMemcpy3D(&down) != cudaSuccess || memcmp(cube, cube_back, sizeof cube) != 0) {
    printf("3D copy failed\n");
    return 1;
  }

  int *pinned, *d;
  cudaMallocHost((void **)&pinned, 64 * sizeof(int));
  cudaMalloc(&d, 64 * sizeof(int));
  cudaStream_t s;
  cudaStreamCreate(&s);
  cudaEvent_t a, b;
  cudaEventCreate(&a);
  cudaEventCreate(&b);
  cudaEventRecord(a, s);
  setv<<<1, 64, 0, s>>>(d, 7);
  cudaMemcpyAsync(pinned, d, 64 * sizeof(int), cudaMemcpyDeviceToHost, s);
  int payload = 42;
  cudaStreamAddCallback(s, done, &payload, 0);
  cudaEventRecord(b, s);
  cudaStreamSynchronize(s);
  cudaEventSynchronize(b);
  float ms = -1;
  if (cudaEventElapsedTime(&ms, a, b) == cudaSuccess && ms >= 0 && pinned[63] == 7) printf("events ok\n");
  cudaStreamDestroy(s);

  int blocks = 0, minGrid = 0, blockSize = 0;
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, setv, 256, 0);
  cudaOccupancyMaxPotentialBlockSize(&minGrid, &blockSize, setv, 0, 0);
  if (blocks == 6 && blockSize > 0 && minGrid > 0) printf("occupancy ok\n");
  else printf("occupancy %d %d %d\n", blocks, minGrid, blockSize);

  int v = 5;
  void *args[] = {&d, &v};
  cudaLaunchKernel(setv, dim3(1), dim3(64), args, 0, 0);
  v = 6;
  cudaLaunchKernel((void *)setv, dim3(1), dim3(32), args, 0, 0);
  int got = 0, got2 = 0;
  cudaMemcpy(&got, d + 40, sizeof got, cudaMemcpyDeviceToHost);
  cudaMemcpy(&got2, d + 10, sizeof got2, cudaMemcpyDeviceToHost);
  printf("launch kernel: %d %d\n", got, got2);
  cudaFuncAttributes fa;
  if (cudaFuncGetAttributes(&fa, setv) != cudaSuccess || fa.maxThreadsPerBlock != 1024) return 1;

  if (strcmp(cudaGetErrorName(cudaErrorMemoryAllocation), "cudaErrorMemoryAllocation") == 0 &&
      strcmp(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument") == 0 &&
      strcmp(cudaGetErrorString(cudaSuccess), "no error") == 0)
    printf("names ok\n");
  void *huge;
  if (cudaMalloc(&huge, (size_t)64 << 30) != cudaErrorMemoryAllocation) return 1;
  if (cudaGetLastError() != cudaErrorMemoryAllocation || cudaGetLastError() != cudaSuccess) return 1;
  if (cudaFree((void *)host) != cudaErrorInvalidValue) return 1;
  cudaFreeHost(pinned);
  cudaFree(d);
  printf("PASS\n");
}
