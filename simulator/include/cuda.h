// Only the runtime is simulated; this header gives its version numbers and types.
#pragma once
#include "cuda_runtime.h"
#define CUDA_VERSION 12000
