// The runtime's own state: launches, blocks, workers and device memory.
#pragma once
#include <boost/context/detail/fcontext.hpp>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zsim/api.h"
#include "zsim/device.h"

namespace zsim {

namespace fc = boost::context::detail;

struct GpuModel {
  const char *name;
  int major, minor;
  int multiprocessors;
  int clock_khz;           // boost clock
  int memory_clock_khz;    // as cudaDeviceProp reports it
  int memory_bus_bits;
  size_t global_memory;
  int l2_bytes;
  size_t shared_per_block;         // without opting in
  size_t shared_per_block_optin;
  size_t shared_per_multiprocessor;
  int registers_per_multiprocessor;
  int threads_per_multiprocessor;
  int blocks_per_multiprocessor;
};
const GpuModel &current_model();
const GpuModel *find_model(const std::string &name);

// One kernel launch as the workers see it.
struct Launch {
  const char *name;
  dim3 grid, block;
  size_t shared;
  void (*run)(void *);
  void *context;
  unsigned long long blocks;
  std::atomic<unsigned long long> next_block{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards what follows
  cudaError_t error = cudaSuccess;
  std::vector<std::pair<unsigned long long, std::string>> prints;  // per block, in thread order
  bool divergence_reported = false;
  bool cooperative = false;  // all blocks resident at once: grid.sync() allowed
};

struct WarpState {
  unsigned live_mask;
  unsigned members;     // lanes that arrived in this round
  unsigned round_mask;  // lanes the round waits for
  unsigned pred;
  unsigned waiting[32];
  unsigned waiting_count;
  unsigned deferred[32];  // lanes the running round does not name, waiting for a round of their own
  unsigned deferred_count;
  int op[32];
  unsigned arg[32];
  int width[32];
  uint64_t value[32];
  uint64_t result[32];
  // Lanes held at __activemask (or coalesced_threads), each with the call site it is at.
  unsigned mask_members;
  unsigned mask_count;
  unsigned mask_waiting[32];
  const char *mask_file[32];
  unsigned mask_site[32];
  unsigned mask_result[32];
  unsigned long long sync_epoch;  // rounds completed: what the race check orders lanes by
  // Lanes held at a write through a volatile pointer (warp_store), each with its write.
  unsigned meet_members;
  unsigned meet_count;
  unsigned meet_waiting[32];
  volatile void *meet_address[32];
  uint64_t meet_bits[32];
  unsigned meet_size[32];
};

// The block that a worker runs now; its threads are fibers on the worker's OS thread.
struct Block {
  Launch *launch;
  unsigned threads;
  unsigned long long linear;
  uint3 index;
  unsigned next_start, live, exited;
  unsigned arrived, count_acc, result_count, result_total;
  bool aborted;
  unsigned current;
  fc::fcontext_t scheduler;
  std::vector<fc::fcontext_t> contexts;  // suspended threads
  std::vector<uint3> indices;            // threadIdx of each thread
  std::vector<unsigned> barrier_waiting;
  unsigned barrier_waiting_count;
  std::vector<unsigned> ready;           // ring of threads to resume
  unsigned ready_head, ready_count;
  std::vector<WarpState> warps;
  std::vector<std::pair<unsigned, std::string>> prints;
  uint3 dims_cached;
  // Barriers completed on this worker, blocks included: accesses of one epoch are unordered.
  unsigned long long epoch = 0;
  unsigned long long serial = 0;  // which block this is, among those the worker ran
  bool parked = false;            // a thread waits at grid.sync() for the other blocks
};

struct Worker {
  Block block;
  std::vector<char *> stacks;   // each kStackSize, a guard page below
  unsigned stacks_used = 0;
  std::vector<fc::fcontext_t> idle;  // runners parked on stacks of those in use, for the next block
  char *shared_region = nullptr;  // dynamic shared memory, a guard page after
  char *dynamic_shared = nullptr;
  bool in_block = false;
  sigjmp_buf fault_jump;
  void *fault_address = nullptr;
  int fault_signal = 0;
  std::vector<char> signal_stack;
};
extern __thread Worker *this_worker;

constexpr size_t kStackSize = 64 * 1024;
constexpr size_t kSharedRegion = 256 * 1024;

void run_block(Worker &w, Launch &launch, unsigned long long linear);
void run_cooperative(Worker &w, Launch &launch, void (*on_fault)(Worker &, Launch &));
bool take_cooperative_next();
void keep_block_prints(Worker &w, Launch &launch);
Worker &worker_of_this_thread();
void describe_address(std::string &out, const void *address);
// Opens device memory to the host's threads (a launch, a copy) or closes it again; nests.
void open_device_memory(bool open);
struct DeviceMemoryOpen {
  DeviceMemoryOpen() { open_device_memory(true); }
  ~DeviceMemoryOpen() { open_device_memory(false); }
  DeviceMemoryOpen(const DeviceMemoryOpen &) = delete;
  DeviceMemoryOpen &operator=(const DeviceMemoryOpen &) = delete;
};
bool host_fault_on_device(const void *address, char *text, size_t size);
void install_fault_handlers();
bool pointer_is_device(const void *p, std::string &why);
cudaError_t sticky_error();
// The dynamic shared memory a launch may have: the model's default per block, or up to its
// opt-in limit once a program asked for it (cudaFuncAttributeMaxDynamicSharedMemorySize).
size_t dynamic_shared_allowed(const GpuModel &m);
void set_sticky(cudaError_t e);
void launch_report(Launch &l, const std::string &text);
// Device printf's output waits, as in a GPU's buffer, until the host next synchronises,
// copies or launches (and at the latest until the program ends); then it is written.
void flush_device_output();

}  // namespace zsim
