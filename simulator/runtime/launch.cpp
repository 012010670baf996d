// Launches: the checks a GPU makes, blocks spread over a pool of worker threads (the host
// thread works too), faults in kernels caught and reported, device printf and assert.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal.h"

namespace zsim {
namespace {

// Never destroyed: detached workers still wait on them while the process exits.
std::mutex &pool_mutex = *new std::mutex;
std::condition_variable &pool_wake = *new std::condition_variable;
std::condition_variable &pool_done = *new std::condition_variable;
Launch *pool_launch = nullptr;
unsigned long long pool_generation = 0;
// Workers a launch still wants (a grid of few blocks wakes few), and those working on it.
unsigned pool_slots = 0;
unsigned pool_busy = 0;
// Workers live as long as the process; they are never joined.
unsigned pool_size = 0;
bool pool_limited = false;

void on_fault(int sig, siginfo_t *info, void *) {
  Worker *w = this_worker;
  if (w != nullptr && w->in_block) {
    w->fault_address = info->si_addr;
    w->fault_signal = sig;
    siglongjmp(w->fault_jump, 1);
  }
  // Not in a kernel: the default action, as without the simulator, after saying why when
  // host code touched device memory.
  char text[512];
  if (sig == SIGSEGV && host_fault_on_device(info->si_addr, text, sizeof text)) {
    fflush(stdout);
    if (write(2, text, strlen(text)) < 0) {
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_signal_stack(Worker &w) {
  if (!w.signal_stack.empty()) return;
  w.signal_stack.resize(64 * 1024);
  stack_t ss{};
  ss.ss_sp = w.signal_stack.data();
  ss.ss_size = w.signal_stack.size();
  sigaltstack(&ss, nullptr);
}

}  // namespace

void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
    sigaction(SIGTRAP, &sa, nullptr);  // __builtin_trap on AArch64
  });
}

namespace {

void fault_report(Worker &w, Launch &l) {
  Block &b = w.block;
  uint3 t = b.current < b.threads ? b.indices[b.current] : uint3{0, 0, 0};
  std::string text;
  char head[512];
  if (w.fault_signal == SIGILL || w.fault_signal == SIGTRAP) {
    snprintf(head, sizeof head,
             "zsim: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): the thread trapped (__trap())\n",
             l.name, b.index.x, b.index.y, b.index.z, t.x, t.y, t.z);
    text = head;
  } else if (w.fault_signal == SIGFPE) {
    snprintf(head, sizeof head,
             "zsim: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): arithmetic fault (an integer "
             "division by zero?)\n", l.name, b.index.x, b.index.y, b.index.z, t.x, t.y, t.z);
    text = head;
  } else {
    snprintf(head, sizeof head,
             "zsim: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): illegal memory access at "
             "address %p: ", l.name, b.index.x, b.index.y, b.index.z, t.x, t.y, t.z,
             w.fault_address);
    text = head;
    char *a = static_cast<char *>(w.fault_address);
    if (a >= w.shared_region + kSharedRegion && a < w.shared_region + kSharedRegion + 4096) {
      char more[160];
      snprintf(more, sizeof more, "past the end of the block's %zu bytes of dynamic shared memory",
               l.shared);
      text += more;
    } else {
      bool stack = false;
      for (char *s : w.stacks)
        if (a >= s - 4096 && a < s) stack = true;
      if (stack) {
        char more[160];
        snprintf(more, sizeof more, "the thread overflowed its stack of %zu KiB (large local arrays?)",
                 kStackSize / 1024);
        text += more;
      } else {
        describe_address(text, w.fault_address);
      }
    }
    text += "\n";
  }
  launch_report(l, text);
}

// A fault in a block ends the launch: reported once, its error kept, the other blocks stopped.
void record_fault(Worker &w, Launch &l) {
  fault_report(w, l);
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.error == cudaSuccess)
    l.error = w.fault_signal == SIGSEGV || w.fault_signal == SIGBUS ? cudaErrorIllegalAddress
                                                                     : cudaErrorLaunchFailure;
  l.stop = true;
}

void run_blocks(Worker &w, Launch &l) {
  install_signal_stack(w);
  if (l.cooperative) {
    run_cooperative(w, l, record_fault);
    return;
  }
  for (;;) {
    if (l.stop.load(std::memory_order_relaxed)) return;
    unsigned long long i = l.next_block.fetch_add(1, std::memory_order_relaxed);
    if (i >= l.blocks) return;
    if (sigsetjmp(w.fault_jump, 1) != 0) {
      w.in_block = false;
      keep_block_prints(w, l);
      record_fault(w, l);
      return;
    }
    run_block(w, l, i);
  }
}

void worker_main() {
  Worker &w = worker_of_this_thread();
  unsigned long long seen = 0;
  for (;;) {
    Launch *l = nullptr;
    {
      std::unique_lock<std::mutex> lock(pool_mutex);
      pool_wake.wait(lock, [&] { return pool_generation != seen; });
      seen = pool_generation;
      if (pool_launch != nullptr && pool_slots > 0) {
        --pool_slots;
        ++pool_busy;
        l = pool_launch;
      }
    }
    if (l == nullptr) continue;
    run_blocks(w, *l);
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (--pool_busy == 0) pool_done.notify_all();
    }
  }
}

unsigned worker_count() {
  static unsigned count = [] {
    if (const char *e = getenv("ZSIM_THREADS")) {
      int n = atoi(e);
      if (n > 0) return (unsigned)n;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return (unsigned)std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return count;
}

const char *dim_error(const dim3 &grid, const dim3 &block, size_t shared, const GpuModel &m) {
  unsigned long long threads = (unsigned long long)block.x * block.y * block.z;
  if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0)
    return "a dimension of the grid or the block is 0";
  if (threads > 1024) return "more than 1024 threads per block";
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return "a block dimension is out of range (x, y at most 1024, z at most 64)";
  if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return "a grid dimension is out of range (x at most 2147483647, y and z at most 65535)";
  if (shared > m.shared_per_block_optin) return "more dynamic shared memory than a block may have";
  if (shared > dynamic_shared_allowed(m))
    return "more dynamic shared memory than a block has without cudaFuncSetAttribute(kernel, "
           "cudaFuncAttributeMaxDynamicSharedMemorySize, bytes)";
  return nullptr;
}

}  // namespace

Worker &worker_of_this_thread() {
  if (this_worker == nullptr) {
    auto *w = new Worker();
    void *m = mmap(nullptr, kSharedRegion + 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      fprintf(stderr, "zsim: out of memory for a worker\n");
      abort();
    }
    w->shared_region = static_cast<char *>(m);
    mprotect(w->shared_region + kSharedRegion, 4096, PROT_NONE);
    this_worker = w;
  }
  return *this_worker;
}

void launch_report(Launch &, const std::string &text) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  fflush(stdout);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

namespace {
std::mutex device_output_mutex;
std::string device_output;
}  // namespace

void flush_device_output() {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(device_output_mutex);
    if (device_output.empty()) return;
    out.swap(device_output);
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

cudaError_t launch(const char *name, const LaunchConfig &c, void (*run)(void *), void *context,
                   const PointerArg *pointers, int pointer_count) {
  flush_device_output();
  bool cooperative = take_cooperative_next();
  if (cudaError_t e = sticky_error()) return e;
  const GpuModel &m = current_model();
  if (const char *why = dim_error(c.grid, c.block, c.shared, m)) {
    if (getenv("ZSIM_QUIET_LAUNCH") == nullptr)
      fprintf(stderr, "zsim: kernel %s not launched with grid (%u,%u,%u), block (%u,%u,%u), %zu "
              "bytes of dynamic shared memory: %s\n", name, c.grid.x, c.grid.y, c.grid.z,
              c.block.x, c.block.y, c.block.z, c.shared, why);
    return record_error(c.shared > dynamic_shared_allowed(m) ? cudaErrorInvalidValue
                                                             : cudaErrorInvalidConfiguration);
  }
  for (int i = 0; i < pointer_count; ++i) {
    std::string why;
    if (pointers[i].pointer != nullptr && !pointer_is_device(pointers[i].pointer, why)) {
      fprintf(stderr, "zsim: kernel %s: argument %d (%p) %s; a kernel can only use memory "
              "from cudaMalloc, cudaMallocManaged or cudaMallocHost\n", name,
              pointers[i].index + 1, pointers[i].pointer, why.c_str());
      set_sticky(cudaErrorIllegalAddress);
      return cudaErrorIllegalAddress;
    }
  }
  install_fault_handlers();
  // Launches from several host threads take turns: the pool serves one launch at a time.
  static std::mutex &launch_mutex = *new std::mutex;
  std::lock_guard<std::mutex> one_at_a_time(launch_mutex);
  DeviceMemoryOpen open;
  Launch l;
  l.name = name;
  l.grid = c.grid;
  l.block = c.block;
  l.shared = c.shared;
  l.run = run;
  l.context = context;
  l.blocks = (unsigned long long)c.grid.x * c.grid.y * c.grid.z;
  l.cooperative = cooperative;
  Worker &self = worker_of_this_thread();
  // A cooperative launch's blocks are all resident on the host's thread.
  unsigned helpers = cooperative ? 0 : (unsigned)std::min<unsigned long long>(worker_count(), l.blocks) - 1;
  if (helpers > 0) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    // A process limit may allow fewer threads than there are cores: fewer workers then.
    while (pool_size < worker_count() - 1 && !pool_limited) {
      try {
        std::thread(worker_main).detach();
        ++pool_size;
      } catch (const std::system_error &) {
        pool_limited = true;
      }
    }
    pool_launch = &l;
    pool_slots = std::min(helpers, pool_size);
    ++pool_generation;
    // A worker that is not waiting yet sees the new generation by itself.
    if (pool_slots == pool_size) {
      pool_wake.notify_all();
    } else {
      for (unsigned i = 0; i < pool_slots; ++i) pool_wake.notify_one();
    }
  }
  // The host thread's own indices are saved: host code may read them between launches.
  uint3 saved[4] = {threadIdx, blockIdx, blockDim, gridDim};
  run_blocks(self, l);
  threadIdx = saved[0], blockIdx = saved[1], blockDim = saved[2], gridDim = saved[3];
  if (helpers > 0) {
    std::unique_lock<std::mutex> lock(pool_mutex);
    // Every block is taken once the host's own loop ends; a worker that has not claimed a
    // slot by now finds the launch gone.
    pool_done.wait(lock, [] { return pool_busy == 0; });
    pool_launch = nullptr;
    pool_slots = 0;
  }
  if (!l.prints.empty()) {
    std::sort(l.prints.begin(), l.prints.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // A program that ends without synchronising still sees its kernels' output (a GPU's
    // would be lost).
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(flush_device_output); });
    std::lock_guard<std::mutex> lock(device_output_mutex);
    for (auto &p : l.prints) device_output += p.second;
  }
  if (l.error != cudaSuccess) set_sticky(l.error);
  return l.error;
}

}  // namespace zsim

using zsim::this_worker;

// Device printf: output of a launch is kept and written in block order, then thread order.
extern "C" int printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n;
  if (this_worker != nullptr && this_worker->in_block) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    n = vsnprintf(small, sizeof small, format, ap);
    auto &b = this_worker->block;
    if (n >= 0 && (size_t)n < sizeof small) {
      b.prints.emplace_back(b.current, std::string(small, (size_t)n));
    } else if (n >= 0) {
      std::string big((size_t)n + 1, '\0');
      vsnprintf(big.data(), big.size(), format, again);
      big.resize((size_t)n);
      b.prints.emplace_back(b.current, std::move(big));
    }
    va_end(again);
  } else {
    n = vprintf(format, ap);
  }
  va_end(ap);
  return n;
}

// assert in a kernel reports the block and thread, stops the launch and makes later calls
// fail with cudaErrorAssert; on the host it behaves as the C library's.
extern "C" void __assert_fail(const char *expr, const char *file, unsigned line,
                              const char *function) noexcept {
  if (this_worker != nullptr && this_worker->in_block) {
    auto &b = this_worker->block;
    auto &l = *b.launch;
    uint3 t = b.indices[b.current];
    char text[1024];
    snprintf(text, sizeof text, "%s:%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.\n",
             file, line, function, b.index.x, b.index.y, b.index.z, t.x, t.y, t.z, expr);
    zsim::launch_report(l, text);
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      if (l.error == cudaSuccess) l.error = cudaErrorAssert;
    }
    l.stop = true;
    b.aborted = true;
    // The thread is abandoned: syncthreads of an aborted block leaves at once.
    zsim::syncthreads();
  }
  fflush(stdout);
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
          line, function, expr);
  abort();
}
