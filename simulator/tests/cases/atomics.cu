// Every atomic function on every type it takes, from many blocks at once.
// expect-stdout: PASS
#include <cstdio>
struct Counters {
  int i_add, i_sub, i_min, i_max, i_and, i_or, i_xor, i_exch, i_cas;
  unsigned u_add, u_inc, u_dec;
  unsigned long long ull_add;
  float f_add;
  double d_add;
};
__global__ void hit(Counters *c) {
  int t = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->i_add, 1);
  atomicSub(&c->i_sub, 2);
  atomicMin(&c->i_min, -t);
  atomicMax(&c->i_max, t);
  atomicAnd(&c->i_and, ~(1 << (t % 31)));
  atomicOr(&c->i_or, 1 << (t % 31));
  atomicXor(&c->i_xor, 1);
  atomicExch(&c->i_exch, 7);
  int old = c->i_cas, seen;
  while ((seen = atomicCAS(&c->i_cas, old, old + 1)) != old) old = seen;
  atomicAdd(&c->u_add, 3u);
  atomicInc(&c->u_inc, 99u);
  atomicDec(&c->u_dec, 1000000u);
  atomicAdd(&c->ull_add, 1ull << 33);
  atomicAdd(&c->f_add, 0.5f);
  atomicAdd(&c->d_add, 0.25);
}
int main() {
  Counters *c;
  cudaMallocManaged(&c, sizeof *c);
  *c = Counters{};
  c->i_and = -1;
  c->u_dec = 5000;
  const int n = 64 * 256;
  hit<<<64, 256>>>(c);
  cudaDeviceSynchronize();
  bool ok = c->i_add == n && c->i_sub == -2 * n && c->i_min == -(n - 1) && c->i_max == n - 1 &&
            c->i_and == (int)0x80000000 && c->i_or == 0x7fffffff && c->i_xor == 0 && c->i_exch == 7 &&
            c->i_cas == n && c->u_add == 3u * n && c->u_inc == n % 100 && c->u_dec == 1000000u - (n - 5000 - 1) &&
            c->ull_add == (unsigned long long)n << 33 && c->f_add == n * 0.5f && c->d_add == n * 0.25;
  if (!ok) { printf("i_add %d i_sub %d min %d max %d and %x or %x xor %d cas %d u_inc %u u_dec %u f %f\n", c->i_add, c->i_sub, c->i_min, c->i_max, c->i_and, c->i_or, c->i_xor, c->i_cas, c->u_inc, c->u_dec, c->f_add); return 1; }
  printf("PASS\n");
}
