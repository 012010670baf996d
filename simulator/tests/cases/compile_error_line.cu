// A compile error after a multi-line launch points at the user's own line.
// expect-compile-error
// expect-stderr: compile_error_line.cu:13:
#include <cstdio>
__global__ void k(int *a, int n) { a[0] = n; }
int main() {
  int *a;
  cudaMalloc(&a, 4);
  k<<<1,
      1,
      0>>>(a,
           2);
  int x = undeclared_name;
  return x;
}
