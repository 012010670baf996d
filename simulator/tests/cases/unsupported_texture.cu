// Textures fail the compile the same way.
// expect-compile-error
// expect-stderr: unsupported_texture.cu:5: error: textures and surfaces are not supported by the functional simulator
#include <cstdio>
__global__ void k(cudaTextureObject_t t, float *o) { o[0] = 1; }
texture<float, 1> tex;
int main() { return 0; }
