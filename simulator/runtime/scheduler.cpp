// The threads of one block as fibers on one OS thread. A thread runs until it waits at a
// barrier; only then does the block take another stack, so threads that never wait run one
// after another on one stack without a switch. A barrier that completes releases its
// waiters into a ready ring, and a waiting thread hands over straight to the next one.
#include <sys/mman.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <string>

#include "internal.h"

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread uint3 blockDim;
__thread uint3 gridDim;

namespace zsim {

__thread Worker *this_worker = nullptr;

namespace {

[[noreturn]] void leave(Block &b);

inline void set_current(Block &b, unsigned tid) {
  b.current = tid;
  threadIdx = b.indices[tid];
}

inline void push_ready(Block &b, unsigned tid) {
  unsigned slot = b.ready_head + b.ready_count++;
  if (slot >= b.threads) slot -= b.threads;
  b.ready[slot] = tid;
}

inline unsigned pop_ready(Block &b) {
  unsigned tid = b.ready[b.ready_head];
  if (++b.ready_head == b.threads) b.ready_head = 0;
  --b.ready_count;
  return tid;
}

void runner(fc::transfer_t t);

char *take_stack(Worker &w) {
  if (w.stacks.empty() && w.block.launch->cooperative) {
    // All threads of all blocks may wait at once: one mapping per block, not two per
    // thread (the count of mappings is limited), and so no guard pages between them.
    size_t n = w.block.threads;
    void *m = mmap(nullptr, n * kStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      fprintf(stderr, "zsim: out of memory for the stacks of a cooperative launch's threads\n");
      abort();
    }
    for (size_t i = 0; i < n; ++i) w.stacks.push_back(static_cast<char *>(m) + i * kStackSize);
  }
  if (w.stacks_used == w.stacks.size()) {
    size_t page = 4096;
    void *m = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      fprintf(stderr, "zsim: out of memory for the stacks of a block's threads\n");
      abort();
    }
    mprotect(m, page, PROT_NONE);
    w.stacks.push_back(static_cast<char *>(m) + page);
  }
  return w.stacks[w.stacks_used++];
}

fc::fcontext_t new_runner(Worker &w) {
  if (!w.idle.empty()) {
    fc::fcontext_t c = w.idle.back();
    w.idle.pop_back();
    return c;
  }
  unsigned index = w.stacks_used;
  char *stack = take_stack(w);
  // Stack tops a page apart would all share one set of the L1 cache; staggered by cache
  // lines, the few lines each thread touches at a switch stay cached.
  size_t stagger = (index * 7 % 61) * 64;
  return fc::make_fcontext(stack + kStackSize - stagger, kStackSize - stagger, runner);
}

void release_block_barrier(Block &b) {
  if (b.exited > 0) {
    Launch &l = *b.launch;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.divergence_reported) {
      l.divergence_reported = true;
      fprintf(stderr,
              "zsim: warning: kernel %s, block (%u,%u,%u): __syncthreads() reached by %u "
              "threads while %u threads of the block had returned (divergent barrier; on a GPU "
              "the result is undefined)\n",
              l.name, b.index.x, b.index.y, b.index.z, b.arrived, b.exited);
    }
  }
  ++b.epoch;
  b.result_count = b.count_acc;
  b.result_total = b.arrived;
  b.count_acc = 0;
  b.arrived = 0;
  if (b.ready_count == 0) {
    // The waiters, in the order they came, are the ring as they stand.
    std::swap(b.ready, b.barrier_waiting);
    b.ready_head = 0;
    b.ready_count = b.barrier_waiting_count;
  } else {
    for (unsigned i = 0; i < b.barrier_waiting_count; ++i) push_ready(b, b.barrier_waiting[i]);
  }
  b.barrier_waiting_count = 0;
}

void release_warp(Block &b, WarpState &w) {
  unsigned members = w.members;
  unsigned pred = w.pred & members;
  for (unsigned m = members; m; m &= m - 1) {
    unsigned lane = __builtin_ctz(m);
    int width = w.width[lane];
    if (width <= 0 || width > 32 || (width & (width - 1))) width = 32;
    unsigned seg = lane & ~(unsigned)(width - 1);
    unsigned in = lane & (width - 1);
    unsigned a = w.arg[lane];
    uint64_t r = w.value[lane];
    long src = -1;
    switch (w.op[lane]) {
      case kShflIdx: src = seg + (a & (width - 1)); break;
      case kShflUp: src = in >= a ? (long)(lane - a) : -1; break;
      case kShflDown: src = in + a < (unsigned)width ? (long)(lane + a) : -1; break;
      case kShflXor: src = lane ^ a; if ((unsigned)src >= seg + width || (unsigned)src < seg) src = -1; break;
      case kBallot: r = pred; break;
      case kAny: r = pred != 0; break;
      case kAll: r = pred == members; break;
      case kMatchAny: {
        unsigned same = 0;
        for (unsigned k = members; k; k &= k - 1) {
          unsigned o = __builtin_ctz(k);
          if (w.value[o] == w.value[lane]) same |= 1u << o;
        }
        r = same;
        break;
      }
      case kMatchAll: {
        bool all = true;
        for (unsigned k = members; k; k &= k - 1) all &= w.value[__builtin_ctz(k)] == w.value[lane];
        r = all ? members : 0;
        break;
      }
      case kReduceAdd: case kReduceMin: case kReduceMax: case kReduceAnd: case kReduceOr:
      case kReduceXor: case kReduceMinS: case kReduceMaxS: {
        unsigned acc = (unsigned)w.value[__builtin_ctz(members)];
        for (unsigned k = members & (members - 1); k; k &= k - 1) {
          unsigned v = (unsigned)w.value[__builtin_ctz(k)];
          switch (w.op[lane]) {
            case kReduceAdd: acc += v; break;
            case kReduceMin: acc = std::min(acc, v); break;
            case kReduceMax: acc = std::max(acc, v); break;
            case kReduceAnd: acc &= v; break;
            case kReduceOr: acc |= v; break;
            case kReduceXor: acc ^= v; break;
            case kReduceMinS: acc = (unsigned)std::min((int)acc, (int)v); break;
            default: acc = (unsigned)std::max((int)acc, (int)v); break;
          }
        }
        r = acc;
        break;
      }
      default: break;
    }
    if (src >= 0 && (members >> src) & 1) r = w.value[src];
    w.result[lane] = r;
  }
  ++w.sync_epoch;
  w.members = 0;
  w.pred = 0;
  w.round_mask = 0;
  for (unsigned i = 0; i < w.waiting_count; ++i) push_ready(b, w.waiting[i]);
  w.waiting_count = 0;
  for (unsigned i = 0; i < w.deferred_count; ++i) push_ready(b, w.deferred[i]);
  w.deferred_count = 0;
}

inline bool warp_complete(const WarpState &w) {
  unsigned expected = w.round_mask & w.live_mask;
  return w.members != 0 && (w.members & expected) == expected;
}

// Whether lane `a` of the warp is held at the same __activemask call site as lane `c`, or at
// one earlier in the source.
inline int site_order(const WarpState &w, unsigned a, unsigned c) {
  if (w.mask_file[a] != w.mask_file[c]) {
    int f = strcmp(w.mask_file[a], w.mask_file[c]);
    if (f) return f;
  }
  return w.mask_site[a] < w.mask_site[c] ? -1 : w.mask_site[a] > w.mask_site[c];
}

// The lanes held at one __activemask call site go on, with the mask of the lanes there. Of
// several sites, the earliest in the source: lanes that are behind (the other side of an
// `if`) catch up first, so that lanes meet again after a branch as a GPU's warp reconverges.
void release_mask_meet(Block &b, WarpState &w) {
  unsigned members = w.mask_members, first = __builtin_ctz(members);
  for (unsigned m = members & (members - 1); m; m &= m - 1)
    if (site_order(w, __builtin_ctz(m), first) < 0) first = __builtin_ctz(m);
  unsigned same = 0;
  for (unsigned m = members; m; m &= m - 1)
    if (site_order(w, __builtin_ctz(m), first) == 0) same |= 1u << __builtin_ctz(m);
  for (unsigned m = same; m; m &= m - 1) w.mask_result[__builtin_ctz(m)] = same;
  w.mask_members = members & ~same;
  unsigned kept = 0;
  for (unsigned i = 0; i < w.mask_count; ++i) {
    unsigned t = w.mask_waiting[i];
    if ((same >> (t & 31)) & 1) push_ready(b, t);
    else w.mask_waiting[kept++] = t;
  }
  w.mask_count = kept;
}

void thread_done(Block &b, unsigned tid) {
  --b.live;
  ++b.exited;
  WarpState &w = b.warps[tid >> 5];
  w.live_mask &= ~(1u << (tid & 31));
  if (b.arrived && b.arrived == b.live) release_block_barrier(b);
  if (w.members && warp_complete(w)) release_warp(b, w);
  if (w.mask_members && w.mask_members == w.live_mask) release_mask_meet(b, w);
}

// The block cannot go on: every live thread waits, at barriers that cannot complete.
[[noreturn]] void deadlock(Block &b, unsigned self) {
  Launch &l = *b.launch;
  unsigned at_warp = 0;
  for (auto &w : b.warps) at_warp += w.waiting_count + w.deferred_count + w.mask_count;
  char text[512];
  snprintf(text, sizeof text,
           "zsim: kernel %s, block (%u,%u,%u): the threads of the block wait for each other "
           "at different barriers: %u at __syncthreads(), %u at a warp-level function "
           "(__syncwarp, __shfl*_sync, __ballot_sync, ...), %u returned; the kernel is stopped\n",
           l.name, b.index.x, b.index.y, b.index.z, b.barrier_waiting_count, at_warp, b.exited);
  launch_report(l, text);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.error == cudaSuccess) l.error = cudaErrorLaunchFailure;
  }
  l.stop = true;
  b.aborted = true;
  for (unsigned i = 0; i < b.barrier_waiting_count; ++i)
    if (b.barrier_waiting[i] != self) push_ready(b, b.barrier_waiting[i]);
  b.barrier_waiting_count = 0;
  for (auto &w : b.warps) {
    for (unsigned i = 0; i < w.waiting_count; ++i)
      if (w.waiting[i] != self) push_ready(b, w.waiting[i]);
    w.waiting_count = 0;
    for (unsigned i = 0; i < w.deferred_count; ++i)
      if (w.deferred[i] != self) push_ready(b, w.deferred[i]);
    w.deferred_count = 0;
    for (unsigned i = 0; i < w.mask_count; ++i)
      if (w.mask_waiting[i] != self) push_ready(b, w.mask_waiting[i]);
    w.mask_count = w.mask_members = 0;
  }
  leave(b);
}

bool release_stalled_meets(Block &b);

// No other thread of the block can run: none is ready and none is left to start. A warp's
// meet then completes with the lanes it has, as the others wait elsewhere.
bool block_stalled(const Block &b) { return b.ready_count == 0 && b.next_start >= b.threads; }

// What runs while the calling thread `tid` waits: the next ready thread, a new one, or a
// thread whose held warp writes a stalled block releases.
fc::fcontext_t next_context(Block &b, unsigned tid) {
  if (b.ready_count) return b.contexts[pop_ready(b)];
  if (b.next_start < b.threads && !b.aborted) return new_runner(*this_worker);
  if (!b.aborted && release_stalled_meets(b)) return b.contexts[pop_ready(b)];
  deadlock(b, tid);
}

// The calling thread `tid` waits; the next runnable thread runs.
void wait(Block &b, unsigned tid) {
  fc::fcontext_t next = next_context(b, tid);
  fc::transfer_t t = fc::jump_fcontext(next, &b.contexts[tid]);
  *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
  set_current(b, tid);
  if (b.aborted) leave(b);
}

// The running thread is over (or abandoned): run another or end the block.
[[noreturn]] void leave(Block &b) {
  fc::fcontext_t unused;
  for (;;) {
    if (b.ready_count) {
      fc::jump_fcontext(b.contexts[pop_ready(b)], &unused);
    } else if (b.next_start < b.threads && !b.aborted) {
      fc::jump_fcontext(new_runner(*this_worker), &unused);
    } else if (b.live == 0 || b.aborted) {
      fc::jump_fcontext(b.scheduler, &unused);
    } else if (!release_stalled_meets(b)) {
      deadlock(b, ~0u);
    }
  }
}

// A runner with no thread left to start waits, stack and all, in the worker's idle list for
// the next block (or a thread of this one) to take it: its stack stays hot and no context is
// made anew. After a block that ended abnormally, run_block drops the list.
void park(Worker &w, Block &b) {
  if (b.ready_count == 0 && b.live != 0) leave(b);  // a block that cannot go on
  fc::fcontext_t next = b.ready_count ? b.contexts[pop_ready(b)] : b.scheduler;
  w.idle.push_back(nullptr);
  fc::transfer_t t = fc::jump_fcontext(next, &w.idle.back());
  *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
}

void runner(fc::transfer_t t) {
  *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
  Worker &w = *this_worker;
  for (;;) {
    Block &b = w.block;
    Launch &l = *b.launch;
    while (b.next_start < b.threads && !b.aborted) {
      unsigned tid = b.next_start++;
      set_current(b, tid);
      l.run(l.context);
      thread_done(b, tid);
    }
    if (b.aborted || l.cooperative) leave(b);
    park(w, b);
  }
}

}  // namespace

void run_block(Worker &w, Launch &l, unsigned long long linear) {
  Block &b = w.block;
  unsigned n = l.block.x * l.block.y * l.block.z;
  if (b.contexts.size() < n) {
    b.contexts.resize(n);
    b.indices.resize(n);
    b.barrier_waiting.resize(n);
    b.ready.resize(n);
  }
  if (b.threads != n || b.dims_cached.x != l.block.x || b.dims_cached.y != l.block.y ||
      b.dims_cached.z != l.block.z) {
    unsigned i = 0;
    for (unsigned z = 0; z < l.block.z; ++z)
      for (unsigned y = 0; y < l.block.y; ++y)
        for (unsigned x = 0; x < l.block.x; ++x) b.indices[i++] = uint3{x, y, z};
    b.dims_cached = uint3{l.block.x, l.block.y, l.block.z};
  }
  b.launch = &l;
  static thread_local unsigned long long blocks_started = 0;
  b.serial = ++blocks_started;
  ++b.epoch;
  b.threads = n;
  b.linear = linear;
  unsigned long long gx = l.grid.x, gy = l.grid.y;
  b.index = uint3{(unsigned)(linear % gx), (unsigned)((linear / gx) % gy), (unsigned)(linear / (gx * gy))};
  blockIdx = b.index;
  blockDim = uint3{l.block.x, l.block.y, l.block.z};
  gridDim = uint3{l.grid.x, l.grid.y, l.grid.z};
  b.next_start = 0;
  b.live = n;
  b.exited = 0;
  b.arrived = b.count_acc = b.result_count = 0;
  b.aborted = false;
  b.barrier_waiting_count = 0;
  b.ready_head = b.ready_count = 0;
  unsigned nwarps = (n + 31) / 32;
  b.warps.resize(nwarps);
  for (unsigned i = 0; i < nwarps; ++i) {
    WarpState &ws = b.warps[i];
    unsigned lanes = std::min(32u, n - i * 32);
    ws.live_mask = lanes == 32 ? ~0u : ((1u << lanes) - 1);
    ws.members = ws.round_mask = ws.pred = 0;
    ws.waiting_count = ws.deferred_count = 0;
    ws.sync_epoch = 0;
    ws.meet_members = ws.meet_count = 0;
    ws.mask_members = ws.mask_count = 0;
  }
  b.prints.clear();
  // Every stack holds an idle runner after a block that ended well; otherwise start afresh.
  if (w.idle.size() != w.stacks_used) {
    w.idle.clear();
    w.stacks_used = 0;
  }
  w.dynamic_shared = w.shared_region + kSharedRegion - ((l.shared + 15) & ~size_t(15));
  w.in_block = true;
  fc::fcontext_t first = new_runner(w);
  fc::transfer_t t = fc::jump_fcontext(first, &b.scheduler);
  w.in_block = false;
  // A parked runner, or a cooperative block that waits at grid.sync() (run_cooperative
  // resumes it).
  *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
  if (b.parked) return;
  keep_block_prints(w, l);
}

namespace {

// A block of a cooperative launch while another one runs: its state, its threads' stacks
// and the contents of its shared memory.
struct Resident {
  Block block;
  std::vector<char *> stacks;
  unsigned stacks_used = 0;
  std::vector<char> shared;
  bool started = false, done = false;
};

// Static `__shared__` variables the driver noted (the worker's thread-locals, one set for
// all blocks of a cooperative launch), swapped with each block's copy.
thread_local std::vector<std::pair<char *, size_t>> noted_shared;

void swap_in(Worker &w, Resident &r, const Launch &l) {
  std::swap(w.block, r.block);
  std::swap(w.stacks, r.stacks);
  std::swap(w.stacks_used, r.stacks_used);
  size_t at = 0;
  auto restore = [&](char *p, size_t n) {
    if (at + n <= r.shared.size()) std::memcpy(p, r.shared.data() + at, n);
    at += n;
  };
  restore(w.dynamic_shared, l.shared);
  for (auto &range : noted_shared) restore(range.first, range.second);
}

void swap_out(Worker &w, Resident &r, const Launch &l) {
  size_t total = l.shared;
  for (auto &range : noted_shared) total += range.second;
  r.shared.resize(total);
  std::memcpy(r.shared.data(), w.dynamic_shared, l.shared);
  size_t at = l.shared;
  for (auto &range : noted_shared) {
    std::memcpy(r.shared.data() + at, range.first, range.second);
    at += range.second;
  }
  std::swap(w.block, r.block);
  std::swap(w.stacks, r.stacks);
  std::swap(w.stacks_used, r.stacks_used);
}

void free_stacks(std::vector<char *> &stacks) {
  if (!stacks.empty()) munmap(stacks[0], stacks.size() * kStackSize);
  stacks.clear();
}

}  // namespace

// Every block of a cooperative launch is resident at once, on this worker: each runs until
// it ends or waits at grid.sync(); when every block waits there, they go on, one after
// another again.
void run_cooperative(Worker &w, Launch &l, void (*on_fault)(Worker &, Launch &)) {
  std::vector<Resident> blocks(l.blocks);
  std::vector<char *> own;
  std::swap(own, w.stacks);
  w.stacks_used = 0;
  w.idle.clear();
  noted_shared.clear();
  w.dynamic_shared = w.shared_region + kSharedRegion - ((l.shared + 15) & ~size_t(15));
  volatile unsigned long long current = ~0ull;
  if (sigsetjmp(w.fault_jump, 1) != 0) {
    w.in_block = false;
    keep_block_prints(w, l);
    on_fault(w, l);
    if (current < l.blocks) swap_out(w, blocks[current], l);
  } else {
    for (bool waiting = true; waiting && !l.stop.load();) {
      waiting = false;
      for (unsigned long long i = 0; i < l.blocks && !l.stop.load(); ++i) {
        Resident &r = blocks[i];
        if (r.done) continue;
        current = i;
        swap_in(w, r, l);
        Block &b = w.block;
        if (!r.started) {
          r.started = true;
          run_block(w, l, i);
        } else {
          b.parked = false;
          blockIdx = b.index;
          blockDim = uint3{l.block.x, l.block.y, l.block.z};
          gridDim = uint3{l.grid.x, l.grid.y, l.grid.z};
          w.in_block = true;
          fc::transfer_t t = fc::jump_fcontext(b.contexts[b.current], &b.scheduler);
          w.in_block = false;
          if (b.parked) *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
          else keep_block_prints(w, l);
        }
        r.done = !b.parked;
        waiting |= b.parked;
        swap_out(w, r, l);
        current = ~0ull;
      }
    }
  }
  for (auto &r : blocks) free_stacks(r.stacks);
  std::swap(own, w.stacks);
  w.stacks_used = 0;
  w.idle.clear();
  noted_shared.clear();
}

void note_shared(void *p, size_t n) {
  Worker *w = this_worker;
  if (w == nullptr || !w->in_block || !w->block.launch->cooperative) return;
  for (auto &range : noted_shared)
    if (range.first == p) return;
  noted_shared.emplace_back(static_cast<char *>(p), n);
}

bool grid_is_cooperative() {
  Worker *w = this_worker;
  return w != nullptr && w->in_block && w->block.launch->cooperative;
}

// A barrier of the whole grid: the block's last thread to arrive parks the block; the
// launch resumes it when every block has parked, and it releases its block's threads.
void grid_sync() {
  Block &b = this_worker->block;
  if (b.aborted) leave(b);
  Launch &l = *b.launch;
  if (!l.cooperative) {
    char text[400];
    snprintf(text, sizeof text,
             "zsim: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): grid.sync() in a launch "
             "that is not cooperative (cudaLaunchCooperativeKernel); the kernel is stopped\n",
             l.name, b.index.x, b.index.y, b.index.z, threadIdx.x, threadIdx.y, threadIdx.z);
    launch_report(l, text);
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      if (l.error == cudaSuccess) l.error = cudaErrorLaunchFailure;
    }
    l.stop = true;
    b.aborted = true;
    for (unsigned i = 0; i < b.barrier_waiting_count; ++i) push_ready(b, b.barrier_waiting[i]);
    b.barrier_waiting_count = 0;
    leave(b);
  }
  ++b.arrived;
  if (b.arrived == b.live) {
    b.parked = true;
    unsigned self = b.current;
    fc::transfer_t t = fc::jump_fcontext(b.scheduler, &b.contexts[self]);
    *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
    set_current(b, self);
    if (b.aborted) leave(b);
    release_block_barrier(b);
    return;
  }
  b.barrier_waiting[b.barrier_waiting_count++] = b.current;
  wait(b, b.current);
}

// What the block printed goes to the launch, in thread order (also after a fault in it).
void keep_block_prints(Worker &w, Launch &l) {
  Block &b = w.block;
  if (b.prints.empty()) return;
  std::stable_sort(b.prints.begin(), b.prints.end(),
                   [](const auto &a, const auto &c) { return a.first < c.first; });
  std::string all;
  for (auto &p : b.prints) all += p.second;
  b.prints.clear();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.prints.emplace_back(b.linear, std::move(all));
}

void syncthreads() {
  Block &b = this_worker->block;
  if (b.aborted) leave(b);
  ++b.arrived;
  if (b.arrived == b.live) {
    release_block_barrier(b);
    return;
  }
  b.barrier_waiting[b.barrier_waiting_count++] = b.current;
  wait(b, b.current);
}

// __syncthreads() in the kernel's code: the arrival, then (unless the barrier completed) the
// kernel switches to the thread this names and, when resumed, calls syncthreads_resume.
Handoff syncthreads_arrive(int predicate) {
  Block &b = this_worker->block;
  if (__builtin_expect(b.aborted, 0)) leave(b);
  b.count_acc += predicate;
  if (++b.arrived == b.live) {
    release_block_barrier(b);
    return {nullptr, nullptr};
  }
  unsigned tid = b.current;
  b.barrier_waiting[b.barrier_waiting_count++] = tid;
  fc::fcontext_t *save = &b.contexts[tid];
  if (__builtin_expect(b.ready_count != 0, 1)) return {b.contexts[pop_ready(b)], save};
  return {next_context(b, tid), save};
}

void syncthreads_resume(Transfer t, void *save) {
  *static_cast<fc::fcontext_t *>(t.data) = t.context;
  Block &b = this_worker->block;
  set_current(b, (unsigned)(static_cast<fc::fcontext_t *>(save) - b.contexts.data()));
  if (__builtin_expect(b.aborted, 0)) leave(b);
}

int syncthreads_result(int kind) {
  Block &b = this_worker->block;
  if (kind == 1) return b.result_count == b.result_total;
  if (kind == 2) return b.result_count != 0;
  return (int)b.result_count;
}

uint64_t warp_collective(uint64_t value, int op, unsigned arg, int width, unsigned mask) {
  Block &b = this_worker->block;
  if (b.aborted) leave(b);
  unsigned tid = b.current;
  unsigned lane = tid & 31;
  WarpState &w = b.warps[tid >> 5];
  // A round of other lanes (the other side of a branch, another tile) is not this lane's:
  // it waits for that round to end and then starts or joins its own.
  while (__builtin_expect(w.members != 0 && !((w.round_mask >> lane) & 1), 0)) {
    w.deferred[w.deferred_count++] = tid;
    wait(b, tid);
  }
  if (w.members == 0) w.round_mask = mask;
  w.members |= 1u << lane;
  if ((op == kBallot || op == kAny || op == kAll) && value) w.pred |= 1u << lane;
  w.op[lane] = op;
  w.arg[lane] = arg;
  w.width[lane] = width;
  w.value[lane] = value;
  if (warp_complete(w)) {
    release_warp(b, w);
  } else {
    w.waiting[w.waiting_count++] = tid;
    wait(b, tid);
  }
  return w.result[lane];
}

// __activemask() is a meeting point of the warp: a lane waits there until every other live
// lane of its warp is there too, or until no thread of the block can run (the others wait
// elsewhere: a barrier, a warp function, a held write, another call site, or they took a
// branch that ends). The lanes at the same call site form the mask; lanes of another branch
// run on until they wait or return, as a GPU runs one side of a divergent branch at a time.
unsigned active_mask(const char *file, unsigned site) {
  Worker *worker = this_worker;
  if (worker == nullptr || !worker->in_block) return 1;
  Block &b = worker->block;
  if (b.aborted) leave(b);
  unsigned tid = b.current, lane = tid & 31;
  WarpState &w = b.warps[tid >> 5];
  w.mask_file[lane] = file;
  w.mask_site[lane] = site;
  w.mask_members |= 1u << lane;
  if (w.mask_members == w.live_mask || block_stalled(b))
    release_mask_meet(b, w);
  if ((w.mask_members >> lane) & 1) {
    w.mask_waiting[w.mask_count++] = tid;
    wait(b, tid);
  }
  return w.mask_result[lane];
}

// Warp-synchronous writes through volatile pointers. A lane's write is held until every lane
// of its warp that has not returned holds one too, or waits elsewhere (a barrier, a warp
// function); then all of them are done, in lane order, and the lanes go on. Lanes that took
// another branch (`if (tid < 16)`) thus do not hold the others up: when no thread of the block
// can run, the held writes are done.
namespace {

void store_bits(volatile void *p, uint64_t bits, unsigned size) {
  switch (size) {
    case 1: *static_cast<volatile uint8_t *>(p) = (uint8_t)bits; break;
    case 2: *static_cast<volatile uint16_t *>(p) = (uint16_t)bits; break;
    case 4: *static_cast<volatile uint32_t *>(p) = (uint32_t)bits; break;
    default: *static_cast<volatile uint64_t *>(p) = bits; break;
  }
}

void release_meet(Block &b, WarpState &w) {
  unsigned self = b.current;
  unsigned first = (unsigned)(&w - b.warps.data()) * 32;
  for (unsigned m = w.meet_members; m; m &= m - 1) {
    unsigned lane = __builtin_ctz(m);
    set_current(b, first + lane);  // a fault names the lane whose write it was
    store_bits(w.meet_address[lane], w.meet_bits[lane], w.meet_size[lane]);
  }
  // Not an order for the race check (sync_epoch): warp-synchronous code without __syncwarp
  // is a race on GPUs since Volta, and reported as one.
  set_current(b, self);
  w.meet_members = 0;
  for (unsigned i = 0; i < w.meet_count; ++i) push_ready(b, w.meet_waiting[i]);
  w.meet_count = 0;
}

// No thread of the block can run: the held writes are done, their lanes ready again.
bool release_stalled_meets(Block &b) {
  bool any = false;
  for (auto &w : b.warps) {
    if (w.meet_members) {
      release_meet(b, w);
      any = true;
    }
    if (w.mask_members) {
      release_mask_meet(b, w);
      any = true;
    }
  }
  return any && b.ready_count;
}

}  // namespace

__thread unsigned warp_reads = 0;

// A thread spinning on a volatile flag lets the others run: first those not started yet (the
// writer may be among them); once all have started, the held writes are done (the flag's may
// be one; spinning threads count as waiting) and the ready threads take turns.
void warp_spin() {
  warp_reads = 0;
  Worker *worker = this_worker;
  if (worker == nullptr || !worker->in_block) return;
  Block &b = worker->block;
  if (b.aborted) leave(b);
  unsigned self = b.current;
  fc::fcontext_t next;
  if (b.next_start < b.threads) {
    next = new_runner(*worker);
  } else {
    release_stalled_meets(b);
    if (b.ready_count == 0) return;
    next = b.contexts[pop_ready(b)];
  }
  push_ready(b, self);
  fc::transfer_t t = fc::jump_fcontext(next, &b.contexts[self]);
  *static_cast<fc::fcontext_t *>(t.data) = t.fctx;
  set_current(b, self);
  if (b.aborted) leave(b);
}

void warp_store(volatile void *p, uint64_t bits, unsigned size) {
  warp_reads = 0;
  Worker *worker = this_worker;
  if (worker == nullptr || !worker->in_block) {
    store_bits(p, bits, size);
    return;
  }
  Block &b = worker->block;
  if (b.aborted) leave(b);
  unsigned tid = b.current, lane = tid & 31;
  WarpState &w = b.warps[tid >> 5];
  w.meet_address[lane] = p;
  w.meet_bits[lane] = bits;
  w.meet_size[lane] = size;
  w.meet_members |= 1u << lane;
  // Complete when every live lane is here, or when no other thread can run (the others wait
  // elsewhere).
  if (w.meet_members == w.live_mask || block_stalled(b)) {
    release_meet(b, w);
    return;
  }
  w.meet_waiting[w.meet_count++] = tid;
  wait(b, tid);
}

void *dynamic_shared() { return this_worker->dynamic_shared; }

unsigned thread_rank_in_block() { return this_worker->block.current; }

}  // namespace zsim
