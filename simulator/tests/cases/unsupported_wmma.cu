// expect-compile-error
// expect-stderr: unsupported_wmma.cu:4: error: the library of <mma.h> is not supported by the functional simulator
#include <cstdio>
#include <mma.h>
using namespace nvcuda;
__global__ void k(half *a) { wmma::fragment<wmma::matrix_a, 16, 16, 16, half, wmma::row_major> f; }
int main() {}
