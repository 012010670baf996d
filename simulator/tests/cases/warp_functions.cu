// Warp shuffles (all four forms, with widths), ballot/any/all, activemask, match and the bit
// intrinsics, in a block of 48 threads (a partial second warp).
// expect-stdout: PASS
#include <cstdio>
__global__ void warp(int *out) {
  int lane = threadIdx.x % 32, t = threadIdx.x;
  int v = t;
  for (int o = 16; o > 0; o /= 2) v += __shfl_down_sync(0xffffffff, v, o);
  if (lane == 0) out[t / 32] = v;                       // warp sums
  out[2 + t] = __shfl_sync(0xffffffff, t * 10, 3);       // broadcast of lane 3
  out[50 + t] = __shfl_up_sync(0xffffffff, t, 1, 8);     // within groups of 8
  out[100 + t] = __shfl_xor_sync(0xffffffff, t, 1);
  unsigned b = __ballot_sync(0xffffffff, t % 2 == 0);
  if (t == 0) out[150] = b;
  if (t == 32) out[151] = b;
  int any = __any_sync(0xffffffff, t == 5);
  if (t == 0) out[152] = any;
  int all = __all_sync(0xffffffff, t < 40);
  if (t == 0) out[153] = all;
  if (t == 40) out[154] = all;
  unsigned active = __activemask();  // every lane of the partial warp
  if (t == 33) out[155] = active;
  if (t == 34) out[157] = __activemask();  // this lane alone
  unsigned m = __match_any_sync(0xffffffff, t / 4);
  if (t == 5) out[156] = m;
  __syncwarp();
}
int main() {
  int *o;
  cudaMallocManaged(&o, 200 * sizeof(int));
  warp<<<1, 48>>>(o);
  cudaDeviceSynchronize();
  int bad = 0;
  auto check = [&](int got, int want, const char *what) { if (got != want) { printf("%s: %d, expected %d\n", what, got, want); bad = 1; } };
  check(o[0], 496, "warp 0 sum");
  for (int t = 0; t < 48; ++t) {
    check(o[2 + t], (t < 32 ? 3 : 35) * 10, "shfl");
    check(o[50 + t], t % 8 == 0 ? t : t - 1, "shfl_up width 8");
    check(o[100 + t], t ^ 1, "shfl_xor");
  }
  check(o[150], 0x55555555, "ballot warp 0");
  check(o[151], 0x5555, "ballot warp 1");
  check(o[152], 1, "any");
  check(o[153], 1, "all warp 0");
  check(o[154], 0, "all warp 1");
  check(o[155], 0xffff, "activemask of a partial warp");
  check(o[157], 1 << 2, "activemask in a branch of one lane");
  check(o[156], 0xf0, "match_any");
  check(__popc(0xf0f0u), 8, "popc");
  check(__ffs(0x80), 8, "ffs");
  check(__clz(1), 31, "clz");
  check((int)__brev(1u), (int)0x80000000u, "brev");
  if (!bad) printf("PASS\n");
  return bad;
}
