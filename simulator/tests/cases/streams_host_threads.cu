// A guide's overlap of copies and kernels in several streams over pinned memory, timed with
// events; then host threads (std::thread), each launching kernels into a stream of its own
// from a lambda that names a constant of main without capturing it (a kernel's arguments are
// taken by value, so that is no odr-use), and a bit-field as an argument.
// expect-stdout: PASS
#include <cstdio>
#include <cuda_runtime.h>
#include <thread>
#include <vector>
#include <mutex>
inline cudaError_t checkCuda(cudaError_t result) { if (result != cudaSuccess) { fprintf(stderr, "CUDA Runtime Error: %s\n", cudaGetErrorString(result)); } return result; }
__global__ void kernel(float *a, int offset) {
  int i = offset + threadIdx.x + blockIdx.x*blockDim.x;
  float x = (float)i, s = sinf(x), c = cosf(x);
  a[i] = a[i] + sqrtf(s*s+c*c);
}
struct Tag { unsigned kind : 4, rep : 12; };
__global__ void fill(int *p, int n, int base, unsigned rep) { int i = blockIdx.x*blockDim.x+threadIdx.x; if (i < n) p[i] = base + rep; }
int main() {
  const int blockSize = 256, nStreams = 4;
  const int n = 4 * 1024 * blockSize * nStreams / 16;
  const int streamSize = n / nStreams, streamBytes = streamSize * sizeof(float), bytes = n * sizeof(float);
  int devId = 0;
  cudaDeviceProp prop;
  checkCuda(cudaGetDeviceProperties(&prop, devId));
  printf("Device : %s\n", prop.name);
  checkCuda(cudaSetDevice(devId));
  float *a, *d_a;
  checkCuda(cudaMallocHost((void**)&a, bytes));
  checkCuda(cudaMalloc((void**)&d_a, bytes));
  cudaEvent_t startEvent, stopEvent, dummyEvent;
  cudaStream_t stream[nStreams];
  checkCuda(cudaEventCreate(&startEvent)); checkCuda(cudaEventCreate(&stopEvent)); checkCuda(cudaEventCreate(&dummyEvent));
  for (int i = 0; i < nStreams; ++i) checkCuda(cudaStreamCreate(&stream[i]));
  memset(a, 0, bytes);
  checkCuda(cudaEventRecord(startEvent, 0));
  for (int i = 0; i < nStreams; ++i) {
    int offset = i * streamSize;
    checkCuda(cudaMemcpyAsync(&d_a[offset], &a[offset], streamBytes, cudaMemcpyHostToDevice, stream[i]));
    kernel<<<streamSize/blockSize, blockSize, 0, stream[i]>>>(d_a, offset);
    checkCuda(cudaMemcpyAsync(&a[offset], &d_a[offset], streamBytes, cudaMemcpyDeviceToHost, stream[i]));
  }
  for (int i = 0; i < nStreams; ++i) checkCuda(cudaStreamSynchronize(stream[i]));
  checkCuda(cudaEventRecord(stopEvent, 0)); checkCuda(cudaEventSynchronize(stopEvent));
  float ms; checkCuda(cudaEventElapsedTime(&ms, startEvent, stopEvent));
  printf("Time for asynchronous V1 transfer and execute (ms): %f\n", ms);
  float maxE = 0; for (int i = 0; i < n; i++) maxE = fmaxf(maxE, fabsf(a[i] - 1.0f));
  printf("  max error: %e\n", maxE);
  // host threads, each with its own stream
  const int T = 4, len = 5000;
  std::vector<std::thread> ts; std::vector<int> ok(T, 0);
  for (int t = 0; t < T; t++) ts.emplace_back([t, &ok]() {
    cudaSetDevice(0);
    cudaStream_t s; cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    int *d; cudaMalloc(&d, len*sizeof(int));
    std::vector<int> h(len);
    for (int rep = 0; rep < 20; rep++) {
      Tag tag; tag.kind = 1; tag.rep = rep;
      fill<<<(len+127)/128, 128, 0, s>>>(d, len, t*100, tag.rep);
      cudaMemcpyAsync(h.data(), d, len*sizeof(int), cudaMemcpyDeviceToHost, s);
      cudaStreamSynchronize(s);
      bool good = true; for (int v : h) good &= v == t*100+rep;
      ok[t] += good;
    }
    cudaFree(d); cudaStreamDestroy(s);
  });
  for (auto &t : ts) t.join();
  for (int t = 0; t < T; t++) if (ok[t] != 20) { printf("FAIL thread %d\n", t); return 1; }
  for (int i = 0; i < nStreams; ++i) checkCuda(cudaStreamDestroy(stream[i]));
  cudaFreeHost(a); cudaFree(d_a);
  if (maxE > 1e-5) { printf("FAIL\n"); return 1; }
  printf("PASS\n");
}
