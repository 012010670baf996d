// The CUDA runtime of the functional simulator: kernels run on the CPU.
#pragma once
#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>
#include <cassert>

#include "zsim/types.h"
#include "zsim/device.h"
#include "zsim/api.h"
#else
// A C source sees the runtime API and its types; kernels are C++.
#include <stdio.h>
#include <stdlib.h>
#include <assert.h>

#include "zsim/types.h"
#include "zsim/api.h"
#endif
