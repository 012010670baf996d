// Cooperative groups over the simulator's blocks and warps: the grid (of a cooperative
// launch), the block, tiles of a warp and the coalesced threads of a warp.
#pragma once
#include <algorithm>
#include <cstring>
#include "cuda_runtime.h"

namespace cooperative_groups {
namespace details {
// Turns a thread's position in the grid, block or warp into a rank within a group, and sends the
// group's barriers, votes and shuffles to the simulator. Tiles and coalesced groups work from a
// 32-bit lane mask based on block_rank() % 32, while block and grid groups use the wider barriers.
// reduce() and the scans are loops of shuffles, so the threads of a group have to make the same
// calls in the same order.
inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned block_size() { return blockDim.x * blockDim.y * blockDim.z; }
}  // namespace details

class thread_group {
 public:
  explicit thread_group(unsigned size = 0, unsigned mask = 0xffffffffu, bool block = true)
      : size_(size), mask_(mask), block_(block) {}
  unsigned long long size() const { return size_; }
  unsigned long long num_threads() const { return size_; }
  unsigned long long thread_rank() const {
    // A group narrower than the block wraps the block rank: thread 37 with size 8 has rank 5. The
    // default size of 0 is harmless here only because block_ is then true and no modulo is taken.
    return block_ ? details::block_rank() : details::block_rank() % size_;
  }
  void sync() const {
    if (block_) __syncthreads();
    else __syncwarp(mask_);
  }

 protected:
  // mask_ matters only when block_ is false; a block group synchronises without it.
  unsigned size_, mask_;
  bool block_;
};

// The static methods hide the base's non-virtual ones. Through a thread_group reference the base
// versions run instead, and they agree because the constructor stores the block's size and leaves
// block_ true.
class thread_block : public thread_group {
 public:
  thread_block() : thread_group(details::block_size()) {}
  static void sync() { __syncthreads(); }
  static unsigned long long thread_rank() { return details::block_rank(); }
  static unsigned long long size() { return details::block_size(); }
  static unsigned long long num_threads() { return details::block_size(); }
  static dim3 group_index() { return dim3(blockIdx); }
  static dim3 thread_index() { return dim3(threadIdx); }
  static dim3 group_dim() { return dim3(blockDim); }
  static dim3 dim_threads() { return dim3(blockDim); }
};

// The grid; sync() needs a cooperative launch (cudaLaunchCooperativeKernel).
class grid_group {
 public:
  static void sync() { zsim::grid_sync(); }
  static bool is_valid() { return zsim::grid_is_cooperative(); }
  // The cast comes first so that the product is formed in 64 bits; a large grid could overflow 32.
  static unsigned long long num_blocks() { return (unsigned long long)gridDim.x * gridDim.y * gridDim.z; }
  static unsigned long long block_rank() {
    return blockIdx.x + (unsigned long long)gridDim.x * (blockIdx.y + (unsigned long long)gridDim.y * blockIdx.z);
  }
  static unsigned long long size() { return num_blocks() * details::block_size(); }
  static unsigned long long num_threads() { return size(); }
  // Blocks are numbered one after another: thread 5 of block 2, with 64 threads a block, has rank
  // 2 * 64 + 5 = 133.
  static unsigned long long thread_rank() { return block_rank() * details::block_size() + details::block_rank(); }
  static dim3 group_dim() { return dim3(gridDim); }
  static dim3 dim_blocks() { return dim3(gridDim); }
  static dim3 block_index() { return dim3(blockIdx); }
};

inline grid_group this_grid() { return grid_group(); }
inline void sync(const grid_group &) { zsim::grid_sync(); }

inline thread_block this_thread_block() { return thread_block(); }
inline void sync(const thread_block &) { __syncthreads(); }
// Also serves tiles, which convert to a thread_group carrying their mask.
inline void sync(const thread_group &g) { g.sync(); }

// A tile of `Size` consecutive threads of a warp (Size a power of two, at most 32).
template <unsigned Size, class Parent = void>
class thread_block_tile {
  static_assert(Size > 0 && Size <= 32 && (Size & (Size - 1)) == 0, "a tile has 1, 2, 4, ... or 32 threads");

 public:
  static constexpr unsigned num_threads_static = Size;
  static unsigned mask() {
    unsigned lane = details::block_rank() % 32;
    unsigned base = lane / Size * Size;
    // Lane 13 with Size 4 has base 12 and mask 0xf000. Size 32 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    return Size == 32 ? 0xffffffffu : (((1u << Size) - 1) << base);
  }
  static unsigned long long thread_rank() { return details::block_rank() % Size; }
  static constexpr unsigned long long size() { return Size; }
  static constexpr unsigned long long num_threads() { return Size; }
  static unsigned long long meta_group_rank() { return details::block_rank() / Size; }
  // Rounded up so that a partly filled last tile counts: 100 threads in tiles of 32 make 4.
  static unsigned long long meta_group_size() { return (details::block_size() + Size - 1) / Size; }
  static void sync() { __syncwarp(mask()); }
  // Size is passed as the shuffle width, so src is a rank inside the tile and not a lane of the
  // warp.
  template <class T> T shfl(T v, int src) const { return __shfl_sync(mask(), v, src, Size); }
  template <class T> T shfl_down(T v, unsigned d) const { return __shfl_down_sync(mask(), v, d, Size); }
  template <class T> T shfl_up(T v, unsigned d) const { return __shfl_up_sync(mask(), v, d, Size); }
  template <class T> T shfl_xor(T v, unsigned m) const { return __shfl_xor_sync(mask(), v, m, Size); }
  int any(int p) const { return __any_sync(mask(), p); }
  int all(int p) const { return __all_sync(mask(), p); }
  unsigned ballot(int p) const {
    unsigned lane = details::block_rank() % 32;
    // Moves the tile's votes down so that bit 0 is rank 0: for lane 13 and Size 4 the bits 12 to
    // 15 become 0 to 3.
    return __ballot_sync(mask(), p) >> (Size == 32 ? 0 : lane / Size * Size);
  }
  template <class T> unsigned match_any(T v) const { return __match_any_sync(mask(), v); }
  // Passing false for block makes sync() on the converted group a warp barrier over this tile's
  // mask.
  operator thread_group() const { return thread_group(Size, mask(), false); }
};

template <unsigned Size, class Parent> thread_block_tile<Size> tiled_partition(const Parent &) { return {}; }
inline thread_group tiled_partition(const thread_block &, unsigned size) {
  unsigned lane = details::block_rank() % 32;
  // The same mask as the static tile's, for a size known only at run time; size must not be 0, as
  // the lane is divided by it. Lane 21 with size 8 gives 0xff0000.
  unsigned mask = size >= 32 ? 0xffffffffu : (((1u << size) - 1) << (lane / size * size));
  return thread_group(size, mask, size > 32);
}

// The threads of a warp that are active here.
class coalesced_group {
 public:
  explicit coalesced_group(unsigned mask) : mask_(mask) {}
  unsigned long long size() const { return __popc(mask_); }
  unsigned long long num_threads() const { return size(); }
  // Counts the members below this lane: with mask 0b101100, lane 5 has rank 2.
  unsigned long long thread_rank() const { return __popc(mask_ & ((1u << lane()) - 1)); }
  unsigned long long meta_group_rank() const { return 0; }
  unsigned long long meta_group_size() const { return 1; }
  void sync() const { __syncwarp(mask_); }
  template <class T> T shfl(T v, int rank) const { return __shfl_sync(mask_, v, lane_of(rank)); }
  template <class T> T shfl_down(T v, unsigned d) const {
    unsigned r = (unsigned)thread_rank() + d;
    // A thread with no partner d ranks up reads its own lane and keeps v. It still takes part in
    // the shuffle, since others may be reading from it.
    return __shfl_sync(mask_, v, r < size() ? lane_of(r) : lane());
  }
  template <class T> T shfl_up(T v, unsigned d) const {
    // Signed, so that a rank below zero can be seen: rank 0 with d = 1 gives -1 and falls back to
    // the own lane.
    int r = (int)thread_rank() - (int)d;
    return __shfl_sync(mask_, v, r >= 0 ? lane_of(r) : lane());
  }
  int any(int p) const { return __any_sync(mask_, p); }
  int all(int p) const { return __all_sync(mask_, p); }
  unsigned ballot(int p) const {
    // Packs the votes from lane order into rank order, with k counting members as m loses its
    // lowest bit. Mask 0b101100 with votes 0b100100 gives 0b101: ranks 0 and 2 voted yes.
    unsigned b = __ballot_sync(mask_, p), r = 0, k = 0;
    for (unsigned m = mask_; m; m &= m - 1, ++k)
      if (b & (m & -m)) r |= 1u << k;
    return r;
  }

 private:
  static unsigned lane() { return details::block_rank() % 32; }
  int lane_of(unsigned rank) const {
    unsigned m = mask_;
    // Drops the lowest set bit rank times, leaving the wanted lane lowest: rank 1 of 0b101100 is
    // lane 3. A rank past the last member empties m and yields the caller's own lane.
    for (unsigned k = 0; k < rank && m; ++k) m &= m - 1;
    return m ? __ffs((int)m) - 1 : (int)lane();
  }
  unsigned mask_;
};
// As __activemask(): the lanes at the same call site.
inline coalesced_group coalesced_threads(const char *file, unsigned site) {
  return coalesced_group(zsim::active_mask(file, site));
}
// Has to follow the function, whose two-parameter definition would otherwise be taken for a call
// of this macro. The name is not expanded again inside its own expansion, so the function is
// reached.
#define coalesced_threads() coalesced_threads(ZSIM_SITE)

template <class T> struct plus { T operator()(const T &a, const T &b) const { return a + b; } };
// Returns the smaller value, not a bool as std::less does; greater likewise returns the larger.
template <class T> struct less { T operator()(const T &a, const T &b) const { return a < b ? a : b; } };
template <class T> struct greater { T operator()(const T &a, const T &b) const { return a > b ? a : b; } };
template <class T> struct bit_and { T operator()(const T &a, const T &b) const { return a & b; } };
template <class T> struct bit_or { T operator()(const T &a, const T &b) const { return a | b; } };
template <class T> struct bit_xor { T operator()(const T &a, const T &b) const { return a ^ b; } };

// Doubles the span covered on each pass: 8 threads exchange at distances 1, 2 and 4, and all end
// with the full result. Partners pass their operands in opposite order, so op must be commutative,
// and the size a power of two.
template <class Group, class T, class Op> T reduce(const Group &g, T v, Op op) {
  for (unsigned o = 1; o < g.size(); o *= 2) v = op(v, g.shfl_xor(v, o));
  return v;
}
template <unsigned Size, class T, class Op> T inclusive_scan(const thread_block_tile<Size> &g, T v, Op op) {
  for (unsigned o = 1; o < Size; o *= 2) {
    // The shuffle stands outside the rank test because higher ranks read from threads that skip
    // the update. Values 1, 2, 3, 4 become 1, 3, 5, 7 and then 1, 3, 6, 10.
    T other = g.shfl_up(v, o);
    if (g.thread_rank() >= o) v = op(v, other);
  }
  return v;
}
template <unsigned Size, class T, class Op> T exclusive_scan(const thread_block_tile<Size> &g, T v, Op op) {
  T inc = inclusive_scan(g, v, op);
  T prev = g.shfl_up(inc, 1);
  // Rank 0 has nothing before it and gets T{} whatever op is. With plus, 1, 2, 3, 4 gives 0, 1, 3,
  // 6.
  return g.thread_rank() == 0 ? T{} : prev;
}
template <unsigned Size, class T> T inclusive_scan(const thread_block_tile<Size> &g, T v) { return inclusive_scan(g, v, plus<T>()); }
template <unsigned Size, class T> T exclusive_scan(const thread_block_tile<Size> &g, T v) { return exclusive_scan(g, v, plus<T>()); }

// memcpy_async: every thread of the group copies its share at once; wait() is the group's
// barrier, after which the whole copy is seen by all of them, as on the GPU.
template <class Group> void memcpy_async(const Group &g, void *dst, const void *src, size_t bytes) {
  size_t n = (size_t)g.size(), rank = (size_t)g.thread_rank();
  // The share is rounded up, so 10 bytes over 4 threads are copied as 3, 3, 3 and 1. The test
  // below keeps bytes - from from wrapping when a thread's share starts past the end.
  size_t share = (bytes + n - 1) / n, from = rank * share;
  if (from < bytes) std::memcpy(static_cast<char *>(dst) + from, static_cast<const char *>(src) + from, std::min(share, bytes - from));
}
template <class Group, class T> void memcpy_async(const Group &g, T *dst, size_t dst_count, const T *src, size_t src_count) {
  // The smaller count bounds the copy. Shares are cut in bytes, so one element may be written by
  // two threads and is complete only after wait().
  memcpy_async(g, (void *)dst, (const void *)src, sizeof(T) * (dst_count < src_count ? dst_count : src_count));
}
template <class Group> void wait(const Group &g) { g.sync(); }
// N has no effect: each thread's copy is finished when memcpy_async returns, so one barrier covers
// all earlier copies.
template <unsigned N, class Group> void wait_prior(const Group &g) { g.sync(); }
}  // namespace cooperative_groups
