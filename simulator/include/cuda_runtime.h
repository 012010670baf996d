// The CUDA runtime of the functional simulator: kernels run on the CPU.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cassert>

#include "zsim/types.h"
#include "zsim/device.h"
#include "zsim/api.h"
