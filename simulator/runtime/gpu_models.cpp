// The GPU models the service offers, with the figures a program reads from
// cudaGetDeviceProperties. Sources: the CUDA C++ Programming Guide, "Compute
// Capabilities" (per-architecture limits: shared memory, registers, threads and blocks per
// multiprocessor); the makers' product pages and whitepapers (Maxwell GM200, Volta GV100,
// Turing TU106, Ampere GA104) for multiprocessor counts, clocks, memory size and bus width.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace zsim {
namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// name, cc, SMs, boost clock kHz, memory clock kHz, bus bits, memory, L2,
// shared per block, opt-in, per SM, registers per SM, threads per SM, blocks per SM
const GpuModel kModels[] = {
    {"GTX TITAN X", 5, 2, 24, 1075000, 3505000, 384, 12 * GiB, 3 * MiB, 48 * KiB, 48 * KiB, 96 * KiB, 65536, 2048, 32},
    {"TITAN V", 7, 0, 80, 1455000, 850000, 3072, 12 * GiB, 4608 * KiB, 48 * KiB, 96 * KiB, 96 * KiB, 65536, 2048, 32},
    {"GV100", 7, 0, 80, 1627000, 848000, 4096, 32 * GiB, 6 * MiB, 48 * KiB, 96 * KiB, 96 * KiB, 65536, 2048, 32},
    {"QV100", 7, 0, 80, 1530000, 877000, 4096, 16 * GiB, 6 * MiB, 48 * KiB, 96 * KiB, 96 * KiB, 65536, 2048, 32},
    {"RTX 2060 Super", 7, 5, 34, 1650000, 7001000, 256, 8 * GiB, 4 * MiB, 48 * KiB, 64 * KiB, 64 * KiB, 65536, 1024, 16},
    {"RTX 3070", 8, 6, 46, 1725000, 7001000, 256, 8 * GiB, 4 * MiB, 48 * KiB, 99 * KiB, 100 * KiB, 65536, 1536, 16},
};

}  // namespace

const GpuModel *find_model(const std::string &name) {
  for (const auto &m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

// The model named by ZSIM_GPU (the service sets it to the submission's); GV100 otherwise.
const GpuModel &current_model() {
  static const GpuModel *model = [] {
    const char *e = getenv("ZSIM_GPU");
    const GpuModel *m = e ? find_model(e) : nullptr;
    return m ? m : find_model("GV100");
  }();
  return *model;
}

}  // namespace zsim
