// A textbook's program submitted with its helper header beside it: the include of
// "../common/book.h" names the header in the submission, as a flat submission must.
// expect-stdout: PASS
#include "../common/book.h"
__global__ void count(const unsigned char *data, int size, unsigned int *bins) {
  for (int i = threadIdx.x + blockIdx.x * blockDim.x; i < size; i += blockDim.x * gridDim.x)
    atomicAdd(&bins[data[i]], 1);
}
int main(void) {
  const int size = 1 << 16;
  unsigned char *data = (unsigned char *)random_bytes(size), *dev_data;
  unsigned int bins[256], *dev_bins;
  HANDLE_ERROR(cudaMalloc((void **)&dev_data, size));
  HANDLE_ERROR(cudaMalloc((void **)&dev_bins, sizeof bins));
  HANDLE_ERROR(cudaMemcpy(dev_data, data, size, cudaMemcpyHostToDevice));
  HANDLE_ERROR(cudaMemset(dev_bins, 0, sizeof bins));
  count<<<8, 256>>>(dev_data, size, dev_bins);
  HANDLE_ERROR(cudaMemcpy(bins, dev_bins, sizeof bins, cudaMemcpyDeviceToHost));
  long total = 0;
  for (int i = 0; i < 256; ++i) total += bins[i];
  for (int i = 0; i < size; ++i) bins[data[i]]--;
  for (int i = 0; i < 256; ++i) if (bins[i] != 0) return 1;
  if (total != size) return 1;
  printf("PASS\n");
  return 0;
}
