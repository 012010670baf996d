// A submission of several files: a header beside the sources included with <> and "",
// a kernel launched from a .cu in a header, host code in a .cpp and C in a .c.
// expect-stdout: sum 4950 twice 9900 c 7
// expect-stdout: PASS
#include <cstdio>
#include <kernels.cuh>
#include "host.h"
extern "C" int seven(void);
int main() {
  int s = run_sum(100);
  int t = host_twice(s);
  printf("sum %d twice %d c %d\n", s, t, seven());
  if (s == 4950 && t == 9900) printf("PASS\n");
}
