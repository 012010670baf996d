// Warp-synchronous code through volatile pointers, in the forms learners copy: the last
// warp of a reduction without barriers (a device function with a volatile parameter,
// templates of the block size and the element type, a volatile local pointer, a loop of
// `if (tid < s)`, shared memory declared volatile, static and dynamic), and a warp's inclusive scan
// whose reads are of elements another lane writes in the same statement; a histogram of
// tagged counts; a flag between warps; a lock given back through a volatile pointer.
// expect-stdout: first element -3
// expect-stdout: PASS
#include <cstdio>

// The whitepaper's form: a fixed type, every step unconditional.
__device__ void warpReduce(volatile int *sdata, int tid) {
  sdata[tid] += sdata[tid + 32];
  sdata[tid] += sdata[tid + 16];
  sdata[tid] += sdata[tid + 8];
  sdata[tid] += sdata[tid + 4];
  sdata[tid] += sdata[tid + 2];
  sdata[tid] += sdata[tid + 1];
}

template <unsigned blockSize, class T>
__device__ void warpReduceT(volatile T *s, unsigned tid) {
  if (blockSize >= 64) s[tid] += s[tid + 32];
  if (blockSize >= 32) s[tid] += s[tid + 16];
  if (blockSize >= 16) s[tid] += s[tid + 8];
  if (blockSize >= 8) s[tid] += s[tid + 4];
  if (blockSize >= 4) s[tid] += s[tid + 2];
  if (blockSize >= 2) s[tid] += s[tid + 1];
}

__global__ void reduceInt(const int *in, int *out) {
  __shared__ int sdata[256];
  unsigned tid = threadIdx.x;
  sdata[tid] = in[blockIdx.x * 256 + tid];
  __syncthreads();
  for (unsigned s = 128; s > 32; s >>= 1) {
    if (tid < s) sdata[tid] += sdata[tid + s];
    __syncthreads();
  }
  if (tid < 32) warpReduce(sdata, tid);
  if (tid == 0) out[blockIdx.x] = sdata[0];
}

template <unsigned blockSize, class T>
__global__ void reduceTemplate(const T *in, T *out) {
  __shared__ T sdata[blockSize];
  unsigned tid = threadIdx.x;
  sdata[tid] = in[blockIdx.x * blockSize + tid];
  __syncthreads();
  if (blockSize >= 512) { if (tid < 256) sdata[tid] += sdata[tid + 256]; __syncthreads(); }
  if (blockSize >= 256) { if (tid < 128) sdata[tid] += sdata[tid + 128]; __syncthreads(); }
  if (blockSize >= 128) { if (tid < 64) sdata[tid] += sdata[tid + 64]; __syncthreads(); }
  if (tid < 32) warpReduceT<blockSize>(sdata, tid);  // T deduced from the array
  if (tid == 0) out[blockIdx.x] = sdata[0];
}

// The samples' form: a volatile local pointer, the sum kept in a register as well.
__global__ void reduceLocal(const double *in, double *out) {
  extern __shared__ double dyn[];
  unsigned tid = threadIdx.x;
  double mySum = in[blockIdx.x * 64 + tid];
  dyn[tid] = mySum;
  __syncthreads();
  if (tid < 32) {
    volatile double *smem = dyn;
    smem[tid] = mySum = mySum + smem[tid + 32];
    smem[tid] = mySum = mySum + smem[tid + 16];
    smem[tid] = mySum = mySum + smem[tid + 8];
    smem[tid] = mySum = mySum + smem[tid + 4];
    smem[tid] = mySum = mySum + smem[tid + 2];
    smem[tid] = mySum = mySum + smem[tid + 1];
  }
  if (tid == 0) out[blockIdx.x] = dyn[0];
}

// A loop in which fewer lanes write at each step; the others go on (to their end here).
__global__ void reduceLoop(const float *in, float *out) {
  __shared__ float sdata[64];
  unsigned tid = threadIdx.x;
  sdata[tid] = in[blockIdx.x * 64 + tid];
  __syncthreads();
  volatile float *v = sdata;
  if (tid < 32)
    for (unsigned s = 32; s > 0; s >>= 1)
      if (tid < s) v[tid] += v[tid + s];
  if (tid == 0) out[blockIdx.x] = v[0];
}

// Dynamic shared memory declared volatile, a maximum instead of a sum.
__global__ void reduceMax(const int *in, int *out) {
  extern __shared__ volatile int vmax[];
  unsigned tid = threadIdx.x;
  vmax[tid] = in[blockIdx.x * 32 + tid];
  for (unsigned s = 16; s > 0; s >>= 1)
    if (tid < s) vmax[tid] = max(vmax[tid], vmax[tid + s]);
  if (tid == 0) out[blockIdx.x] = vmax[0];
}

// A static shared array declared volatile, indexed directly; still an array of its size.
__global__ void reduceStatic(const float *in, float *out) {
  volatile __shared__ float sv[64];
  static_assert(sizeof sv == 64 * sizeof(float), "the array keeps its size");
  unsigned tid = threadIdx.x;
  sv[tid] = in[blockIdx.x * 64 + tid];
  __syncthreads();
  if (tid < 32) {
    sv[tid] += sv[tid + 32];
    sv[tid] += sv[tid + 16];
    sv[tid] += sv[tid + 8];
    sv[tid] += sv[tid + 4];
    sv[tid] += sv[tid + 2];
    sv[tid] += sv[tid + 1];
  }
  if (tid == 0) out[blockIdx.x] = sv[0];
}

// Inclusive scan of each warp (Hillis and Steele): lane i reads what lane i - k writes in the
// same statement, so its read must come first.
__global__ void warpScan(const int *in, int *out) {
  __shared__ int buf[128];
  volatile int *s = buf;
  unsigned i = threadIdx.x, lane = i & 31;
  s[i] = in[blockIdx.x * 128 + i];
  if (lane >= 1) s[i] = s[i - 1] + s[i];
  if (lane >= 2) s[i] = s[i - 2] + s[i];
  if (lane >= 4) s[i] = s[i - 4] + s[i];
  if (lane >= 8) s[i] = s[i - 8] + s[i];
  if (lane >= 16) s[i] = s[i - 16] + s[i];
  out[blockIdx.x * 128 + i] = s[i];
  if (blockIdx.x == 0 && i == 0) printf("first element %d\n", s[i]);
}

// The old tagged histogram of a warp: lanes that add to one bin in the same step all write,
// one write wins, and the others see another lane's tag and try again.
constexpr unsigned kTagMask = 0x07FFFFFFu;
inline __device__ void addByte(volatile unsigned *warpHist, unsigned bin, unsigned tag) {
  unsigned count;
  do {
    count = warpHist[bin] & kTagMask;
    count = tag | (count + 1);
    warpHist[bin] = count;
  } while (warpHist[bin] != count);
}
__global__ void histogramTagged(const int *in, unsigned *hist, int n) {
  __shared__ unsigned s_Hist[2 * 16];
  unsigned t = threadIdx.x;
  if (t < 32) s_Hist[t] = 0;
  __syncthreads();
  for (int i = t; i < n; i += blockDim.x) addByte(s_Hist + (t >> 5) * 16, (unsigned)in[i] & 15, t << 27);
  __syncthreads();
  if (t < 16) hist[t] = (s_Hist[t] & kTagMask) + (s_Hist[16 + t] & kTagMask);
}

// Warps of a block handing a value over through a volatile flag: a thread that spins lets the
// others run, whether the writer has run already (its write held for its warp) or not.
__global__ void handoff(volatile int *flag, int *out) {
  unsigned t = threadIdx.x;
  if (t == 0) flag[0] = 42;
  if (t == 32) {
    while (flag[0] == 0) {}
    out[0] = flag[0];
  }
  if (t == 64) {
    while (flag[1] == 0) {}
    out[1] = flag[1] + 1;
  }
  if (t == 96) flag[1] = 7;
}

// A lock between the warps' first lanes, taken with atomicCAS and given back through a
// volatile pointer: a thread that spins on the lock lets the holder's write be done.
__global__ void locked(volatile int *lock, int *count) {
  if (threadIdx.x % 32 == 0) {
    while (atomicCAS((int *)lock, 0, 1) != 0) {}
    *count += 1;
    __threadfence();
    *lock = 0;
  }
}

static int failures = 0;
template <class T> static void expect(const char *what, const T *got, const T *want, int n) {
  for (int i = 0; i < n; ++i)
    if (got[i] != want[i]) {
      printf("FAIL %s: element %d is %g, expected %g\n", what, i, (double)got[i], (double)want[i]);
      ++failures;
      return;
    }
}

template <class T, class Launch>
static void run(const char *what, int blocks, int per_block, Launch launch) {
  int n = blocks * per_block;
  T *in, *out;
  cudaMallocManaged(&in, n * sizeof(T));
  cudaMallocManaged(&out, blocks * sizeof(T));
  T *want = new T[blocks];
  for (int b = 0; b < blocks; ++b) {
    want[b] = 0;
    for (int t = 0; t < per_block; ++t) {
      in[b * per_block + t] = (T)((b * 7 + t * 13) % 19 + 1) / (T)2;  // halves are exact
      want[b] += in[b * per_block + t];
    }
  }
  launch(in, out);
  if (cudaDeviceSynchronize() != cudaSuccess) {
    printf("FAIL %s: %s\n", what, cudaGetErrorString(cudaGetLastError()));
    ++failures;
  }
  expect(what, out, want, blocks);
  delete[] want;
  cudaFree(in);
  cudaFree(out);
}

int main() {
  run<int>("warpReduce(volatile int *)", 6, 256, [](int *in, int *out) { reduceInt<<<6, 256>>>(in, out); });
  run<float>("template float, 512", 3, 512, [](float *in, float *out) { reduceTemplate<512><<<3, 512>>>(in, out); });
  run<double>("template double, 64", 5, 64, [](double *in, double *out) { reduceTemplate<64><<<5, 64>>>(in, out); });
  run<int>("template int, 32", 4, 32, [](int *in, int *out) { reduceTemplate<32><<<4, 32>>>(in, out); });
  run<double>("volatile local pointer", 4, 64,
              [](double *in, double *out) { reduceLocal<<<4, 64, 64 * sizeof(double)>>>(in, out); });
  run<float>("volatile __shared__ array", 3, 64, [](float *in, float *out) { reduceStatic<<<3, 64>>>(in, out); });
  run<float>("loop of if (tid < s)", 3, 64, [](float *in, float *out) { reduceLoop<<<3, 64>>>(in, out); });

  const int blocks = 3;
  int *in, *out;
  cudaMallocManaged(&in, blocks * 128 * sizeof(int));
  cudaMallocManaged(&out, blocks * 128 * sizeof(int));
  for (int i = 0; i < blocks * 128; ++i) in[i] = (i * 37) % 11 - 3;
  reduceMax<<<blocks * 4, 32, 32 * sizeof(int)>>>(in, out);
  cudaDeviceSynchronize();
  for (int b = 0; b < blocks * 4; ++b) {
    int m = in[b * 32];
    for (int t = 1; t < 32; ++t) m = in[b * 32 + t] > m ? in[b * 32 + t] : m;
    expect("extern __shared__ volatile, max", &out[b], &m, 1);
  }
  warpScan<<<blocks, 128>>>(in, out);
  cudaDeviceSynchronize();
  static int scan[blocks * 128];
  for (int i = 0; i < blocks * 128; ++i) scan[i] = in[i] + (i % 32 ? scan[i - 1] : 0);
  expect("warp scan", out, scan, blocks * 128);
  unsigned *hist;
  cudaMallocManaged(&hist, 16 * sizeof(unsigned));
  histogramTagged<<<1, 64>>>(in, hist, blocks * 128);
  cudaDeviceSynchronize();
  unsigned bins[16] = {};
  for (int i = 0; i < blocks * 128; ++i) ++bins[in[i] & 15];
  expect("tagged histogram", hist, bins, 16);
  cudaMemset(in, 0, 2 * sizeof(int));
  handoff<<<2, 128>>>(in, out);
  cudaDeviceSynchronize();
  const int handed[2] = {42, 8};
  expect("hand-over through a volatile flag", out, handed, 2);
  cudaMemset(in, 0, 2 * sizeof(int));
  locked<<<2, 128>>>(in, in + 1);
  cudaDeviceSynchronize();
  const int counted = 8;
  expect("lock given back through a volatile pointer", in + 1, &counted, 1);
  if (failures) return 1;
  printf("PASS\n");
  return 0;
}
