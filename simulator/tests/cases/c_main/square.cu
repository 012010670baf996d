__global__ void square(float *d, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) d[i] = d[i] * d[i];
}
extern "C" void launch_square(float *d, int n) { square<<<(n + 63) / 64, 64>>>(d, n); }
