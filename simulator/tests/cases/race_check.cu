// The race check on shared memory (the driver's --race-check): one report per (variable,
// pair of lines), naming kernel, block, the two threads and the two lines; code with its
// barriers (and warp-synchronous code with __syncwarp) is not reported.
// build-flag: --race-check
// env: ZSIM_THREADS=1
// expect-stderr: zsim: race on shared memory: kernel no_barrier, block (0,0,0): partial at byte offset 4 read by thread (0,0,0) at race_check.cu:22 and written by thread (1,0,0) at race_check.cu:20 with no __syncthreads() between
// expect-stderr: zsim: race on shared memory: kernel tail_without_syncwarp, block (0,0,0): data at byte offset 4 read by thread (0,0,0) at race_check.cu:72 and written by thread (1,0,0) at race_check.cu:72 with no __syncthreads() between
// expect-stderr: zsim: race on shared memory: kernel transpose_racy, block (0,0,0): tile at byte offset 20 read by thread (1,0,0) at race_check.cu:81 and written by thread (0,1,0) at race_check.cu:80 with no __syncthreads() between
// expect-stderr: zsim: race on shared memory: kernel transpose_racy, block (0,0,0): tile at byte offset 4 written by thread (1,0,0) at race_check.cu:80 and read by thread (0,1,0) at race_check.cu:81 with no __syncthreads() between
// expect-stderr: zsim: race on shared memory: kernel flag_without_barrier, block (0,0,0): ready at byte offset 0 written by thread (0,0,0) at race_check.cu:86 and read by thread (1,0,0) at race_check.cu:87 with no __syncthreads() between
// expect-stdout: with barriers: 64 64 32 32
// expect-stdout: PASS
#include <cstdio>

constexpr int N = 64;

__global__ void no_barrier(const float *in, float *out) {
  __shared__ float partial[N];
  unsigned t = threadIdx.x;
  partial[t] = in[t];
  for (unsigned s = N / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
  }
  if (t == 0) *out = partial[0];
}

__global__ void with_barriers(const float *in, float *out) {
  __shared__ float partial[N];
  unsigned t = threadIdx.x;
  partial[t] = in[t];
  __syncthreads();
  for (unsigned s = N / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) *out = partial[0];
}

__global__ void dynamic_with_barrier(const int *in, int *out) {
  extern __shared__ int buffer[];
  unsigned t = threadIdx.x;
  buffer[t] = in[t];
  __syncthreads();
  if (t == 0) {
    int sum = 0;
    for (int i = 0; i < N; ++i) sum += buffer[i];
    printf("with barriers: %d ", sum);
    *out = sum;
  }
}

// A warp's tail with __syncwarp between its steps is ordered; without, it races.
__global__ void tail(int *out, bool sync) {
  __shared__ int data[32];
  unsigned t = threadIdx.x;
  data[t] = 1;
  __syncwarp();
  for (int s = 16; s > 0; s >>= 1) {
    int v = t < s ? data[t + s] : 0;
    if (sync) __syncwarp();
    if (t < s) data[t] += v;
    if (sync) __syncwarp();
  }
  if (t == 0) *out = data[0];
}
__global__ void tail_without_syncwarp(int *out) {
  __shared__ int data[32];
  unsigned t = threadIdx.x;
  data[t] = 1;
  __syncwarp();
  for (int s = 16; s > 0; s >>= 1) {
    if (t < s) data[t] += data[t + s];
  }
  if (t == 0) *out = data[0];
}

__global__ void transpose_racy(int *out) {
  __shared__ int tile[4][4 + 1];
  unsigned x = threadIdx.x, y = threadIdx.y;
  tile[y][x] = y * 4 + x;
  out[y * 4 + x] = tile[x][y];
}

__global__ void flag_without_barrier(int *out) {
  __shared__ int ready;
  if (threadIdx.x == 0) ready = 1;
  out[threadIdx.x] = ready;
}

// Shared memory declared volatile keeps the warp's lockstep under the check (its tail is
// reported as well: after the lines above, not asked for here).
__global__ void volatile_tail(int *out) {
  extern __shared__ volatile int dyn[];
  volatile __shared__ int fixed[32];
  unsigned t = threadIdx.x;
  dyn[t] = 1;
  fixed[t] = 2;
  for (int s = 16; s > 0; s >>= 1)
    if (t < s) dyn[t] += dyn[t + s], fixed[t] += fixed[t + s];
  if (t == 0) *out = dyn[0] + fixed[0];
}

int main() {
  float *in, *out;
  int *ints, *result;
  cudaMallocManaged(&in, N * sizeof(float));
  cudaMallocManaged(&out, sizeof(float));
  cudaMallocManaged(&ints, N * sizeof(int));
  cudaMallocManaged(&result, 16 * sizeof(int));
  for (int i = 0; i < N; ++i) in[i] = 1, ints[i] = 1;
  no_barrier<<<1, N>>>(in, out);
  with_barriers<<<1, N>>>(in, out);
  cudaDeviceSynchronize();
  float reduced = *out;
  dynamic_with_barrier<<<1, N, N * sizeof(int)>>>(ints, result);
  cudaDeviceSynchronize();
  int dynamic_sum = *result;
  printf("%g ", reduced);
  tail<<<1, 32>>>(result, true);
  cudaDeviceSynchronize();
  int tail_sum = *result;
  printf("%d %d\n", tail_sum, 32);
  tail_without_syncwarp<<<1, 32>>>(result);
  dim3 block(4, 4);
  transpose_racy<<<1, block>>>(result);
  flag_without_barrier<<<1, 2>>>(result);
  cudaDeviceSynchronize();
  volatile_tail<<<1, 32, 32 * sizeof(int)>>>(result);
  cudaDeviceSynchronize();
  int volatile_sum = *result;
  bool ok = reduced == N && dynamic_sum == N && tail_sum == 32 && volatile_sum == 96;
  printf(ok ? "PASS\n" : "FAIL\n");
  return ok ? 0 : 1;
}
