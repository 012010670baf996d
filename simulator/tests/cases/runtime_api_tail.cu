// More of the runtime API as programs call it: streams with flags and priorities, events
// without timing, cudaStreamWaitEvent, host functions in streams, the occupancy helpers with
// dynamic shared memory by block size, device limits kept, malloc/new in kernels, stream-
// ordered allocation and the device's memory pool.
// expect-stdout: elapsed with a timing-less event: cudaErrorInvalidResourceHandle
// expect-stdout: PASS
#include <cstdio>
#include <cstring>
__global__ void inc(float *a, int n, float v) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) a[i] += v;
}
void CUDART_CB host_fn(void *data) { ++*(int *)data; }
void CUDART_CB stream_cb(cudaStream_t, cudaError_t status, void *data) { if (status == cudaSuccess) ++*(int *)data; }
__global__ void MyKernel(int *array, int arrayCount) {
  int idx = threadIdx.x + blockIdx.x * blockDim.x;
  if (idx < arrayCount) array[idx] *= array[idx];
}
template <int N> __global__ void tk(float *a) { a[threadIdx.x] = N; }
struct Node { int value; Node *next; __device__ Node(int v, Node *n) : value(v), next(n) {} };
__global__ void lists(int *out) {
  int t = blockIdx.x * blockDim.x + threadIdx.x;
  int *buf = (int *)malloc(16 * sizeof(int));
  if (buf == nullptr) { out[t] = -1; return; }
  for (int i = 0; i < 16; ++i) buf[i] = i * t;
  memset(buf, 0, 4 * sizeof(int));
  int s = 0;
  for (int i = 0; i < 16; ++i) s += buf[i];
  free(buf);
  Node *head = nullptr;
  for (int i = 0; i < 3; ++i) head = new Node(i, head);
  int *arr = new int[4];
  memcpy(arr, &s, sizeof s);
  while (head) { s += head->value; Node *n = head->next; delete head; head = n; }
  out[t] = s + arr[0] * 0;
  delete[] arr;
}
__global__ void shared_alloc(int **slot, int *out) {
  __shared__ int *data;
  if (threadIdx.x == 0) data = (int *)malloc(blockDim.x * sizeof(int));
  __syncthreads();
  data[threadIdx.x] = threadIdx.x;
  __syncthreads();
  if (threadIdx.x == 0) { int s = 0; for (unsigned i = 0; i < blockDim.x; ++i) s += data[i]; out[blockIdx.x] = s; *slot = data; }
}
__global__ void free_later(int **slot) { free(*slot); }
__global__ void inc(int *p, int n) { int i = blockIdx.x * blockDim.x + threadIdx.x; if (i < n) p[i] += 1; }
static int streams_events() {
  const int nStreams = 4, n = 1 << 16, chunk = n / nStreams;
  float *h, *d;
  cudaMallocHost((void **)&h, n * sizeof(float));
  cudaMalloc((void **)&d, n * sizeof(float));
  for (int i = 0; i < n; ++i) h[i] = (float)i;
  cudaStream_t streams[nStreams];
  for (int i = 0; i < nStreams; ++i) cudaStreamCreateWithFlags(&streams[i], cudaStreamNonBlocking);
  cudaEvent_t start, stop, marks[nStreams], sync;
  cudaEventCreate(&start); cudaEventCreate(&stop);
  cudaEventCreateWithFlags(&sync, cudaEventDisableTiming);
  cudaEventRecord(start, 0);
  for (int i = 0; i < nStreams; ++i) {
    int off = i * chunk;
    cudaMemcpyAsync(&d[off], &h[off], chunk * sizeof(float), cudaMemcpyHostToDevice, streams[i]);
    inc<<<chunk / 256, 256, 0, streams[i]>>>(d + off, chunk, 1.0f);
    cudaEventCreateWithFlags(&marks[i], cudaEventBlockingSync | cudaEventDisableTiming);
    cudaEventRecord(marks[i], streams[i]);
    cudaStreamWaitEvent(streams[(i + 1) % nStreams], marks[i], 0);
    cudaMemcpyAsync(&h[off], &d[off], chunk * sizeof(float), cudaMemcpyDeviceToHost, streams[i]);
  }
  int calls = 0;
  cudaLaunchHostFunc(streams[0], host_fn, &calls);
  cudaStreamAddCallback(streams[1], stream_cb, &calls, 0);
  cudaEventRecord(sync, streams[2]);
  cudaEventRecord(stop, 0);
  cudaEventSynchronize(stop);
  for (int i = 0; i < nStreams; ++i) cudaStreamSynchronize(streams[i]);
  float ms = -1;
  cudaEventElapsedTime(&ms, start, stop);
  if (ms < 0) { printf("elapsed\n"); return 1; }
  cudaError_t q = cudaStreamQuery(streams[0]);
  cudaError_t eq = cudaEventQuery(stop);
  if (q != cudaSuccess || eq != cudaSuccess) { printf("query %d %d\n", q, eq); return 1; }
  float t;
  cudaError_t e = cudaEventElapsedTime(&t, start, sync);
  printf("elapsed with a timing-less event: %s\n", cudaGetErrorName(e));
  if (e != cudaErrorInvalidResourceHandle) return 1;
  cudaGetLastError();
  for (int i = 0; i < n; ++i) if (h[i] != i + 1.0f) { printf("data %d\n", i); return 1; }
  if (calls != 2) return 1;
  int lo, hi; cudaDeviceGetStreamPriorityRange(&lo, &hi);
  cudaStream_t prio; cudaStreamCreateWithPriority(&prio, cudaStreamNonBlocking, hi);
  inc<<<1, 32, 0, prio>>>(d, 32, 1.0f);
  inc<<<1, 32, 0, cudaStreamPerThread>>>(d, 32, 1.0f);
  inc<<<1, 32, 0, cudaStreamLegacy>>>(d, 32, 1.0f);
  cudaStreamSynchronize(cudaStreamPerThread);
  if (cudaGetLastError() != cudaSuccess) return 1;
  cudaStreamDestroy(prio);
  for (int i = 0; i < nStreams; ++i) { cudaStreamDestroy(streams[i]); cudaEventDestroy(marks[i]); }
  cudaEventDestroy(start); cudaEventDestroy(stop); cudaEventDestroy(sync);
  cudaFreeHost(h); cudaFree(d);
  return 0;
}
static int occupancy() {
  int blockSize, minGridSize, gridSize;
  const int arrayCount = 100000;
  int *array; cudaMallocManaged(&array, arrayCount * sizeof(int));
  for (int i = 0; i < arrayCount; ++i) array[i] = i % 100;
  cudaOccupancyMaxPotentialBlockSize(&minGridSize, &blockSize, MyKernel, 0, arrayCount);
  gridSize = (arrayCount + blockSize - 1) / blockSize;
  MyKernel<<<gridSize, blockSize>>>(array, arrayCount);
  cudaDeviceSynchronize();
  for (int i = 0; i < arrayCount; ++i) if (array[i] != (i % 100) * (i % 100)) return 1;
  int maxActiveBlocks;
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&maxActiveBlocks, MyKernel, blockSize, 0);
  int device; cudaDeviceProp props;
  cudaGetDevice(&device); cudaGetDeviceProperties(&props, device);
  float occupancy = (maxActiveBlocks * blockSize / props.warpSize) / (float)(props.maxThreadsPerMultiProcessor / props.warpSize);
  printf("block size %d, min grid %d, occupancy %.2f\n", blockSize, minGridSize, occupancy);
  if (blockSize <= 0 || blockSize > 1024 || occupancy <= 0 || occupancy > 1) return 1;
  int bs2, mg2;
  cudaOccupancyMaxPotentialBlockSize(&mg2, &bs2, tk<3>);
  int nb; cudaOccupancyMaxActiveBlocksPerMultiprocessor(&nb, tk<3>, 128, 1024);
  cudaOccupancyMaxPotentialBlockSizeVariableSMem(&mg2, &bs2, MyKernel, [](int b) { return (size_t)b * 4; });
  if (nb <= 0 || bs2 <= 0) return 1;
  return 0;
}
static int device_heap() {
  cudaDeviceSetLimit(cudaLimitMallocHeapSize, 64 * 1024 * 1024);
  size_t heap; cudaDeviceGetLimit(&heap, cudaLimitMallocHeapSize);
  if (heap != 64 * 1024 * 1024) { printf("heap limit %zu\n", heap); return 1; }
  size_t stack; cudaThreadSetLimit(cudaLimitStackSize, 4096); cudaThreadGetLimit(&stack, cudaLimitStackSize);
  cudaFuncCache cache; cudaDeviceSetCacheConfig(cudaFuncCachePreferShared); cudaThreadGetCacheConfig(&cache);
  if (stack != 4096 || cache != cudaFuncCachePreferShared) { printf("limits %zu %d\n", stack, (int)cache); return 1; }
  int *out; cudaMallocManaged(&out, 256 * sizeof(int));
  lists<<<4, 64>>>(out);
  cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) { printf("%s\n", cudaGetErrorString(e)); return 1; }
  for (int t = 0; t < 256; ++t) if (out[t] != t * (120 - 6) + 3) { printf("bad %d %d\n", t, out[t]); return 1; }
  int **slot; cudaMalloc(&slot, sizeof(int *));
  shared_alloc<<<1, 32>>>(slot, out);
  free_later<<<1, 1>>>(slot);
  if (cudaDeviceSynchronize() != cudaSuccess || out[0] != 496) return 1;
  return 0;
}
static int memory_pool() {
  cudaStream_t s; cudaStreamCreate(&s);
  int *p;
  if (cudaMallocAsync((void **)&p, 1024 * sizeof(int), s) != cudaSuccess) return 1;
  cudaMemsetAsync(p, 0, 1024 * sizeof(int), s);
  inc<<<4, 256, 0, s>>>(p, 1024);
  int h[1024];
  cudaMemcpyAsync(h, p, sizeof h, cudaMemcpyDeviceToHost, s);
  cudaFreeAsync(p, s);
  cudaStreamSynchronize(s);
  for (int i = 0; i < 1024; ++i) if (h[i] != 1) return 1;
  cudaMemPool_t pool;
  cudaDeviceGetDefaultMemPool(&pool, 0);
  unsigned long long threshold = UINT64_MAX;
  cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold);
  cudaStreamDestroy(s);
  return 0;
}
int main() {
  if (streams_events() || occupancy() || device_heap() || memory_pool()) return 1;
  printf("PASS\n");
}
