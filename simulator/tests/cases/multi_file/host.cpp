/*
 * Multiplies twice the argument by the device count, so 3 gives 6 with one device.
 */
#include <cuda_runtime.h>
#include "host.h"
int host_twice(int v) { int n = 0; cudaGetDeviceCount(&n); return v * 2 * n; }
