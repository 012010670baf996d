// Inline PTX fails the compile with one line naming it, the file and the line.
// expect-compile-error
// expect-stderr: unsupported_asm.cu:8: error: inline PTX assembly (asm) is not supported by the functional simulator
#include <cstdio>
__global__ void lane(int *out) {
  int id;
  // asm("this comment does not count");
  asm("mov.u32 %0, %%laneid;" : "=r"(id));
  out[threadIdx.x] = id;
}
int main() { return 0; }
