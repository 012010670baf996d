// The helper header a textbook's programs include from a folder of its own.
#pragma once
#include <cstdio>
#include <cstdlib>
static void HandleError(cudaError_t err, const char *file, int line) {
  if (err != cudaSuccess) {
    printf("%s in %s at line %d\n", cudaGetErrorString(err), file, line);
    exit(EXIT_FAILURE);
  }
}
#define HANDLE_ERROR(err) (HandleError(err, __FILE__, __LINE__))
inline void *random_bytes(int size) {
  unsigned char *data = (unsigned char *)malloc(size);
  for (int i = 0; i < size; ++i) data[i] = (unsigned char)rand();
  return data;
}
