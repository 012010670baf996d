// What kernels call: the built-in indices, barriers, warp functions, atomics and intrinsics.
// Kernels are compiled as host C++; the runtime runs each CUDA thread as a fiber.
#pragma once
#include <cmath>
#include <math.h>
#include <ctime>
#include <limits>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <type_traits>

#include "types.h"
#include "warp_volatile.h"
#ifdef ZSIM_RACECHECK
#include "racecheck.h"
#endif

// printf with elements of the simulator's stand-ins (a volatile pointer's, the race check's)
// among its arguments prints their values, found by print_value at the call.
namespace zsim {
template <class T> inline const T &print_value(const T &v) { return v; }
}  // namespace zsim
extern "C" int printf(const char *, ...);
template <class... A> inline int printf(const char *format, const A &...args) {
  // The pointer's type picks out the C variadic function. Calling printf by name here with
  // arguments would choose this template again and recurse without end, as an ellipsis is the
  // worst match in overload resolution.
  int (*plain)(const char *, ...) = &::printf;
  return plain(format, ::zsim::print_value(args)...);
}

#define __global__
#define __device__
#define __host__
#define __constant__
#define __managed__
// Every thread of a block runs on the same worker thread, one block at a time per worker.
#define __shared__ static thread_local
#define __forceinline__ inline __attribute__((always_inline))
// __noinline__ is rewritten by the compiler driver: the C++ library uses it as an attribute name.
#define __launch_bounds__(...)
// A GNU attribute, not alignas: it may stand among the specifiers (`__shared__ __align__(16) float s[64];`).
#define __align__(n) __attribute__((aligned(n)))
#define __grid_constant__
#ifndef __restrict__
#define __restrict__ __restrict
#endif

// The indices of the fiber that runs: the runtime sets them at every switch.
extern __thread uint3 threadIdx;
// __thread, unlike thread_local, allows only constant initialisation, so uint3 must remain a type
// that can be set up without running code. Each worker has its own copy, which lets blocks on
// different workers hold different indices at once.
extern __thread uint3 blockIdx;
extern __thread uint3 blockDim;
extern __thread uint3 gridDim;
// The masks below are 32-bit words, so this width also makes one mask bit per lane.
constexpr int warpSize = 32;

namespace zsim {
// Min and max come in two forms because a value reaches the runtime as bare bits: an int -1
// arrives as 0xffffffff, which the unsigned order would take for the largest value. Add, and, or
// and xor give the same low 32 bits for either signedness and need one form each.
enum WarpOp : int { kSync, kShflIdx, kShflUp, kShflDown, kShflXor, kBallot, kAny, kAll,
                    kMatchAny, kMatchAll, kReduceAdd, kReduceMin, kReduceMax, kReduceAnd,
                    kReduceOr, kReduceXor, kReduceMinS, kReduceMaxS };
void syncthreads();
// A barrier in two halves around the switch, which the kernel's own code makes: a switch
// made inside a runtime function would return from it on another stack, and the processor's
// guess of where that return goes is wrong every time.
struct Transfer { void *context, *data; };  // Boost.Context's transfer_t
// The caller keeps save on its own stack across the switch, as it is needed again when the fiber
// resumes.
struct Handoff { void *to, *save; };         // to: nothing when the barrier completed
Handoff syncthreads_arrive(int predicate);
void syncthreads_resume(Transfer t, void *save);
int syncthreads_result(int kind);
// The masked shuffles, votes, matches and reductions below, and __syncwarp, all go through this
// one call. The value holds the lane's contribution as raw bits, arg the shuffle's lane or
// distance, and width its group size; the operations that are not shuffles pass 0 and 32 for these
// two.
uint64_t warp_collective(uint64_t value, int op, unsigned arg, int width, unsigned mask);
unsigned active_mask(const char *file, unsigned site);
void *dynamic_shared();
unsigned thread_rank_in_block();
void grid_sync();
bool grid_is_cooperative();
void note_shared(void *p, size_t n);  // a static __shared__ variable of a grid-wide kernel
unsigned long long clock_ticks();

// The word starts at zero because memcpy fills only sizeof(T) bytes. Without that, two lanes with
// the same 4-byte value could differ in the upper half and fail to match. On a little-endian host
// 1.0f becomes 0x3f800000.
template <class T> inline uint64_t to_bits(T v) {
  // The match functions pack their values here too, so this limit also holds for them. A larger
  // struct has to be sent in pieces.
  static_assert(sizeof(T) <= 8, "a warp shuffle moves at most 8 bytes");
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}
// The inverse of to_bits: it copies back the same leading bytes, so a float's exact bit pattern,
// NaN payload included, survives the trip. T must be default-constructible and trivially copyable.
template <class T> inline T from_bits(uint64_t b) {
  T v;
  std::memcpy(&v, &b, sizeof(T));
  return v;
}

// `extern __shared__ T name[];` becomes a DynShared<T>: it stands for the dynamic shared
// memory of the block that runs now.
template <class T> struct DynShared {
  const char *zsim_name = nullptr;  // for the race check's reports
  // The address is looked up at each use and not stored, since one worker runs many blocks in turn
  // and a kept pointer could belong to an earlier block.
  T *get() const { return static_cast<T *>(dynamic_shared()); }
  operator T *() const { return get(); }
  // This conversion is explicit so that a cast such as (float *)s compiles, while passing s where
  // another pointer type is wanted stays an error, as with a real array.
  template <class U> explicit operator U *() const { return reinterpret_cast<U *>(get()); }
  // Elements of `extern __shared__ volatile T s[]` meet the warp when written, as through a
  // volatile pointer.
  decltype(auto) operator[](std::ptrdiff_t i) const {
    // decltype(auto) matters in both branches: the ordinary one must yield a T& so that s[i] = v
    // writes to the shared memory, where plain auto would give back a copy.
    if constexpr (std::is_volatile_v<T>) return warp_element(get() + i);
    else return (get()[i]);
  }
  T *operator+(std::ptrdiff_t i) const { return get() + i; }
  decltype(auto) operator*() const {
    if constexpr (std::is_volatile_v<T>) return warp_element(get());
    else return (*get());
  }
#ifdef ZSIM_RACECHECK
  // The pointer is taken at the access itself, so the view refers to the block running now. The
  // file and line come from the caller, and zsim_name stays null unless something has set it.
  RaceView<T> zsim_at(const char *file, int line) const { return {get(), (const void *)get(), zsim_name, file, line}; }
#endif
};
}  // namespace zsim

// Boost.Context's switch (its fcontext jump), declared here so that the kit's headers need
// none of Boost's.
extern "C" zsim::Transfer zsim_jump_fcontext(void *to, void *data) __asm__("jump_fcontext");

namespace zsim {
// Arrive first, then switch only if there is a fiber to switch to. The jump returns when some
// other fiber switches back to this one, and its Transfer then describes the fiber that jumped
// here; resume receives that together with this fiber's own save pointer. Inlining is required,
// not just quicker: it keeps the jump in the kernel's frame.
inline __attribute__((always_inline)) void barrier(int predicate) {
  Handoff h = syncthreads_arrive(predicate);
  if (h.to) syncthreads_resume(zsim_jump_fcontext(h.to, h.save), h.save);
}
}  // namespace zsim
inline __attribute__((always_inline)) void __syncthreads() { zsim::barrier(0); }
// The predicate is reduced to 0 or 1 before it is handed in, so that p = 7 adds one to the count
// and not seven. The result may be read only after barrier returns; its kind is 0 for the count, 1
// for and, 2 for or.
inline __attribute__((always_inline)) int __syncthreads_count(int p) { zsim::barrier(p != 0); return zsim::syncthreads_result(0); }
inline __attribute__((always_inline)) int __syncthreads_and(int p) { zsim::barrier(p != 0); return zsim::syncthreads_result(1); }
inline __attribute__((always_inline)) int __syncthreads_or(int p) { zsim::barrier(p != 0); return zsim::syncthreads_result(2); }
// A collective that carries no value: it is called for the meeting alone and its result is
// dropped.
inline void __syncwarp(unsigned mask = 0xffffffffu) { zsim::warp_collective(0, zsim::kSync, 0, 32, mask); }
// Blocks run in parallel on several workers and the atomics below are relaxed, so ordering between
// blocks has to come from this fence.
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// The threads of a block share one worker, so the processor already shows them each other's writes
// in order. Only the compiler must be kept from moving memory accesses across this point, which a
// signal fence does without emitting a hardware fence.
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// A meeting point of the warp: the lanes that come to the same call site (its file, line and
// place on the line; code the optimiser duplicates keeps one) form the mask.
#define ZSIM_SITE __FILE__, (unsigned)(__LINE__ << 12 | (__COUNTER__ & 4095))
// This function must stand above the macro of the same name, or the macro would try to expand
// inside its declaration.
inline unsigned __activemask(const char *file, unsigned site) { return zsim::active_mask(file, site); }
// A kernel's call without arguments picks up its own site here. The preprocessor does not expand a
// macro's name again within its own expansion, so the inner call reaches the function. Two calls
// on one line still differ, because __COUNTER__ fills the low 12 bits of the site and the line
// number sits above them.
#define __activemask() __activemask(ZSIM_SITE)
inline long long clock64() { return (long long)zsim::clock_ticks(); }
inline void __nanosleep(unsigned) {}
// The trap ends the whole host process, not just the kernel that ran into it.
inline void __trap() { __builtin_trap(); }
inline void __brkpt() {}

// One template per shuffle: the value travels as bits and is rebuilt as the caller's type, so any
// trivially copyable T of up to 8 bytes works. The parameter a is a lane for the idx form, a
// distance for up and down, and an xor pattern for the last.
#define ZSIM_SHFL(NAME, OP)                                                                 \
  template <class T> inline T NAME(unsigned mask, T v, int a, int width = 32) {            \
    return zsim::from_bits<T>(zsim::warp_collective(zsim::to_bits(v), zsim::OP, (unsigned)a, width, mask)); \
  }
ZSIM_SHFL(__shfl_sync, kShflIdx)
ZSIM_SHFL(__shfl_up_sync, kShflUp)
ZSIM_SHFL(__shfl_down_sync, kShflDown)
ZSIM_SHFL(__shfl_xor_sync, kShflXor)
#undef ZSIM_SHFL
// The forms without a mask, from before CUDA 9, still in many textbooks.
template <class T> inline T __shfl(T v, int a, int w = 32) { return __shfl_sync(0xffffffffu, v, a, w); }
// The maskless forms pass a full mask, which names all 32 lanes as participants.
template <class T> inline T __shfl_up(T v, unsigned a, int w = 32) { return __shfl_up_sync(0xffffffffu, v, (int)a, w); }
template <class T> inline T __shfl_down(T v, unsigned a, int w = 32) { return __shfl_down_sync(0xffffffffu, v, (int)a, w); }
template <class T> inline T __shfl_xor(T v, int a, int w = 32) { return __shfl_xor_sync(0xffffffffu, v, a, w); }

// Any nonzero predicate counts as true: p != 0 turns 4 or -1 into 1 before the runtime sees it.
// The two votes below do the same.
inline unsigned __ballot_sync(unsigned mask, int p) { return (unsigned)zsim::warp_collective(p != 0, zsim::kBallot, 0, 32, mask); }
inline int __any_sync(unsigned mask, int p) { return (int)zsim::warp_collective(p != 0, zsim::kAny, 0, 32, mask); }
inline int __all_sync(unsigned mask, int p) { return (int)zsim::warp_collective(p != 0, zsim::kAll, 0, 32, mask); }
inline unsigned __ballot(int p) { return __ballot_sync(0xffffffffu, p); }
inline int __any(int p) { return __any_sync(0xffffffffu, p); }
inline int __all(int p) { return __all_sync(0xffffffffu, p); }
template <class T> inline unsigned __match_any_sync(unsigned mask, T v) { return (unsigned)zsim::warp_collective(zsim::to_bits(v), zsim::kMatchAny, 0, 32, mask); }
template <class T> inline unsigned __match_all_sync(unsigned mask, T v, int *pred) {
  // A zero mask stands for no agreement, and the predicate is derived from it. It is written in
  // either case, so pred must point to valid storage.
  unsigned r = (unsigned)zsim::warp_collective(zsim::to_bits(v), zsim::kMatchAll, 0, 32, mask);
  *pred = r != 0;
  return r;
}
inline unsigned __reduce_add_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceAdd, 0, 32, mask); }
inline unsigned __reduce_min_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceMin, 0, 32, mask); }
inline unsigned __reduce_max_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceMax, 0, 32, mask); }
// The cast to unsigned before widening keeps the upper 32 bits zero: -1 goes in as 0xffffffff and
// not as 64 one bits. The cast back to int then reads the low word as signed.
inline int __reduce_add_sync(unsigned mask, int v) { return (int)zsim::warp_collective((unsigned)v, zsim::kReduceAdd, 0, 32, mask); }
// Signed min and max use their own operations; with the unsigned ones, min of -1 and 3 would come
// out as 3.
inline int __reduce_min_sync(unsigned mask, int v) { return (int)zsim::warp_collective((unsigned)v, zsim::kReduceMinS, 0, 32, mask); }
inline int __reduce_max_sync(unsigned mask, int v) { return (int)zsim::warp_collective((unsigned)v, zsim::kReduceMaxS, 0, 32, mask); }
inline unsigned __reduce_and_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceAnd, 0, 32, mask); }
inline unsigned __reduce_or_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceOr, 0, 32, mask); }
inline unsigned __reduce_xor_sync(unsigned mask, unsigned v) { return (unsigned)zsim::warp_collective(v, zsim::kReduceXor, 0, 32, mask); }

// Atomics. Threads of one block run on one worker thread, but blocks run in parallel.
namespace zsim {
// A compare-and-swap loop for updates the processor has no single instruction for. It returns the
// value that was replaced, as CUDA's atomics do. The function f may run several times when other
// workers interfere, so it must depend on its argument alone and have no side effects.
template <class T, class F> inline T atomic_update(T *p, F f) {
  T old;
  __atomic_load(p, &old, __ATOMIC_RELAXED);
  // When the exchange fails it stores the current contents in old, so next only has to be
  // recomputed from there. The weak form may fail without cause, which the loop absorbs. The
  // comparison is of bytes, not of floating-point values, so a NaN in memory cannot keep the loop
  // going for ever.
  T next = f(old);
  while (!__atomic_compare_exchange(p, &old, &next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) next = f(old);
  return old;
}
}  // namespace zsim
// These are relaxed: each update is indivisible, but it orders no other memory access, for which a
// kernel needs a fence. In atomicCAS a failed exchange overwrites cmp with the value found, and a
// successful one leaves it equal to the old value, so returning cmp is right both ways. The
// exchange is the strong form, so cas_failed is called only on a real mismatch.
#define ZSIM_INT_ATOMICS(T)                                                                        \
  inline T atomicAdd(T *p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }             \
  inline T atomicSub(T *p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); }             \
  inline T atomicExch(T *p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }           \
  inline T atomicAnd(T *p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); }             \
  inline T atomicOr(T *p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }               \
  inline T atomicXor(T *p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); }             \
  inline T atomicMin(T *p, T v) { return zsim::atomic_update(p, [v](T o) { return v < o ? v : o; }); }  \
  inline T atomicMax(T *p, T v) { return zsim::atomic_update(p, [v](T o) { return v > o ? v : o; }); }  \
  inline T atomicCAS(T *p, T cmp, T v) {                                                            \
    if (!__atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))        \
      zsim::cas_failed();                                                                          \
    return cmp;                                                                                    \
  }
ZSIM_INT_ATOMICS(int)
ZSIM_INT_ATOMICS(unsigned int)
ZSIM_INT_ATOMICS(unsigned long long)
ZSIM_INT_ATOMICS(long long)
#undef ZSIM_INT_ATOMICS
inline unsigned short atomicCAS(unsigned short *p, unsigned short cmp, unsigned short v) {
  // The strong form is used as there is no loop here: a spurious failure would return a value
  // equal to the expected one, which callers read as success.
  if (!__atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    zsim::cas_failed();
  return cmp;
}
// Atomics that GPUs before compute capability 6.0 lack (double add) or that CUDA lacks
// altogether (float and double min and max, ...): programs define their own, often under
// `#if __CUDA_ARCH__ < 600`, which holds here. Ours are templates of the one type, so that a
// program's function of the same signature is another overload, which the call prefers.
#define ZSIM_WEAK(U) template <class T, std::enable_if_t<std::is_same_v<T, U>, int> = 0> inline U
inline float atomicAdd(float *p, float v) { return zsim::atomic_update(p, [v](float o) { return o + v; }); }
// T is deduced from the pointer alone, since v is a plain double. A call that passes an int or a
// float for v therefore converts it and does not fail deduction.
ZSIM_WEAK(double) atomicAdd(T *p, double v) { return zsim::atomic_update(p, [v](double o) { return o + v; }); }
ZSIM_WEAK(float) atomicSub(T *p, float v) { return zsim::atomic_update(p, [v](float o) { return o - v; }); }
// The generic builtin works through pointers because the _n form takes only integers and pointers,
// not floating-point values.
inline float atomicExch(float *p, float v) { float old; __atomic_exchange(p, &v, &old, __ATOMIC_RELAXED); return old; }
ZSIM_WEAK(double) atomicExch(T *p, double v) { double old; __atomic_exchange(p, &v, &old, __ATOMIC_RELAXED); return old; }
// A NaN on either side makes the comparison false, so the stored value stays as it is; the min and
// max functions below behave alike.
ZSIM_WEAK(float) atomicMin(T *p, float v) { return zsim::atomic_update(p, [v](float o) { return v < o ? v : o; }); }
ZSIM_WEAK(float) atomicMax(T *p, float v) { return zsim::atomic_update(p, [v](float o) { return v > o ? v : o; }); }
ZSIM_WEAK(double) atomicMin(T *p, double v) { return zsim::atomic_update(p, [v](double o) { return v < o ? v : o; }); }
ZSIM_WEAK(double) atomicMax(T *p, double v) { return zsim::atomic_update(p, [v](double o) { return v > o ? v : o; }); }
// Counts up to v inclusive and then wraps: with v = 3 the cell goes 0, 1, 2, 3, 0. A cell already
// above v also returns to 0.
inline unsigned atomicInc(unsigned *p, unsigned v) { return zsim::atomic_update(p, [v](unsigned o) { return o >= v ? 0u : o + 1; }); }
// Counts down and wraps from 0 to v: with v = 3 the cell goes 3, 2, 1, 0, 3. A cell above the
// range, say 5, is pulled back to 3.
inline unsigned atomicDec(unsigned *p, unsigned v) { return zsim::atomic_update(p, [v](unsigned o) { return (o == 0 || o > v) ? v : o - 1; }); }
inline unsigned long atomicAdd(unsigned long *p, unsigned long v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
#undef ZSIM_WEAK
// The block and system scopes forward to the plain atomics, which already work across all workers.
// For pointers to built-in types the inner call finds only overloads declared before these
// templates, so this list has to stay below the definitions.
#define ZSIM_SCOPED(NAME)                                                                \
  template <class T, class... A> inline auto NAME##_block(T *p, A... a) { return NAME(p, a...); } \
  template <class T, class... A> inline auto NAME##_system(T *p, A... a) { return NAME(p, a...); }
ZSIM_SCOPED(atomicAdd) ZSIM_SCOPED(atomicSub) ZSIM_SCOPED(atomicExch) ZSIM_SCOPED(atomicMin)
ZSIM_SCOPED(atomicMax) ZSIM_SCOPED(atomicInc) ZSIM_SCOPED(atomicDec) ZSIM_SCOPED(atomicCAS)
ZSIM_SCOPED(atomicAnd) ZSIM_SCOPED(atomicOr) ZSIM_SCOPED(atomicXor)
#undef ZSIM_SCOPED

// Integer intrinsics.
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// Positions count from 1 and zero means that no bit is set: __ffs(8) is 4 and __ffs(0) is 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Zero is handled apart because the builtin's result is undefined for it. __clz(1) is 31, and any
// negative number gives 0 as its top bit is set.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned)x); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
// Reverses the bits by swapping neighbours, then pairs, nibbles, bytes and halves. The value 1
// moves through 2, 8, 0x80 and 0x8000 to 0x80000000.
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
// Each half is reversed by itself and the halves trade places, so bit 0 ends up as bit 63.
inline unsigned long long __brevll(unsigned long long x) { return ((unsigned long long)__brev((unsigned)x) << 32) | __brev((unsigned)(x >> 32)); }
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  // Bytes 0 to 3 of the joined word come from x and bytes 4 to 7 from y, which is the numbering
  // the selectors use.
  uint64_t v = ((uint64_t)y << 32) | x;
  unsigned r = 0;
  // Nibble i of s names the source of result byte i; only its low three bits count. With x =
  // 0x11223344 and s = 0x0123, result byte 0 takes byte 3 (0x11) and so on, giving 0x44332211.
  for (int i = 0; i < 4; ++i) r |= (unsigned)((v >> (((s >> (4 * i)) & 7) * 8)) & 0xff) << (8 * i);
  return r;
}
// The shift pair drops the top 8 bits and copies bit 23 upwards, so 0x00ffffff counts as -1. The
// product is formed in 64 bits and its low 32 are kept.
inline int __mul24(int a, int b) { return (int)((long long)((a << 8) >> 8) * ((b << 8) >> 8)); }
inline unsigned __umul24(unsigned a, unsigned b) { return (a & 0xffffff) * (b & 0xffffff); }
// Widening before the multiplication keeps the high half, which a 32-bit product would lose. The
// 64-bit versions below rely on the compiler's __int128 for the same reason.
inline int __mulhi(int a, int b) { return (int)(((long long)a * b) >> 32); }
inline unsigned __umulhi(unsigned a, unsigned b) { return (unsigned)(((unsigned long long)a * b) >> 32); }
inline long long __mul64hi(long long a, long long b) { return (long long)(((__int128)a * b) >> 64); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) { return (unsigned long long)(((unsigned __int128)a * b) >> 64); }
// The sum is taken in 64 bits so that it cannot overflow. The shift rounds down: -3 and 0 average
// to -2 here and to -1 in __rhadd, which adds one first.
inline int __hadd(int a, int b) { return (int)(((long long)a + b) >> 1); }
inline int __rhadd(int a, int b) { return (int)(((long long)a + b + 1) >> 1); }
inline unsigned __uhadd(unsigned a, unsigned b) { return (unsigned)(((unsigned long long)a + b) >> 1); }
inline unsigned __urhadd(unsigned a, unsigned b) { return (unsigned)(((unsigned long long)a + b + 1) >> 1); }
inline unsigned __sad(int a, int b, unsigned c) { return c + (unsigned)(a > b ? a - b : b - a); }
// The smaller is taken from the larger, so the unsigned difference never wraps; only adding c can.
inline unsigned __usad(unsigned a, unsigned b, unsigned c) { return c + (a > b ? a - b : b - a); }
// Shifts the 64-bit word hi:lo left and returns its upper half. The amount is taken modulo 32, so
// a shift of 32 returns hi unchanged. With hi = 1, lo = 0x80000000 and s = 1 the result is 3.
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned s) { uint64_t v = ((uint64_t)hi << 32) | lo; return (unsigned)((v << (s & 31)) >> 32); }
// The counterpart returns the lower half after a right shift, so an amount of 0 or 32 gives lo.
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned s) { uint64_t v = ((uint64_t)hi << 32) | lo; return (unsigned)(v >> (s & 31)); }
// The cache hints have no counterpart here, so these loads are ordinary reads through the pointer.
template <class T> inline T __ldg(const T *p) { return *p; }
template <class T> inline T __ldcg(const T *p) { return *p; }
template <class T> inline T __ldca(const T *p) { return *p; }
template <class T> inline T __ldcs(const T *p) { return *p; }
template <class T> inline T __ldlu(const T *p) { return *p; }
template <class T> inline T __ldcv(const T *p) { return *p; }
template <class T> inline void __stcg(T *p, T v) { *p = v; }
template <class T> inline void __stcs(T *p, T v) { *p = v; }
template <class T> inline void __stwb(T *p, T v) { *p = v; }
template <class T> inline void __stwt(T *p, T v) { *p = v; }

// Integer min/max as CUDA declares them for host and device code.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
// With mixed signs the int is converted to unsigned, as C's own comparison would do it. So min(-1,
// 5u) is 5, because -1 becomes 4294967295.
inline unsigned min(int a, unsigned b) { return min((unsigned)a, b); }
inline unsigned min(unsigned a, int b) { return min(a, (unsigned)b); }
inline unsigned max(int a, unsigned b) { return max((unsigned)a, b); }
inline unsigned max(unsigned a, int b) { return max(a, (unsigned)b); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
// long is a type of its own even where it is as wide as long long. Without these overloads a call
// with two size_t values on 64-bit Linux would be ambiguous.
inline long min(long a, long b) { return a < b ? a : b; }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
// fminf and its relatives return the other operand when one is NaN, which a plain comparison would
// not do reliably.
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
// The mixed overloads settle calls such as min(1.0f, 2.0): the float pair fits the first argument
// better and the double pair the second, so neither would win.
inline double min(float a, double b) { return fmin(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double max(double a, float b) { return fmax(a, b); }
inline unsigned umin(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) { return a > b ? a : b; }

// Floating-point functions CUDA has beyond the C library.
using std::abs;
// Zero gives infinity and a negative argument NaN, by the ordinary rules of floating-point
// division and square root.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / cbrtf(x); }
inline double rcbrt(double x) { return 1.0 / cbrt(x); }
// NaN is tested first because it fails both range comparisons and would otherwise be returned as
// it is.
inline float __saturatef(float x) { return x != x ? 0.0f : (x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }
inline float saturate(float x) { return __saturatef(x); }
inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return powf(10.0f, x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline void __sincosf(float x, float *s, float *c) { *s = sinf(x); *c = cosf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline double __dsqrt_rn(double x) { return sqrt(x); }
inline float __frsqrt_rn(float x) { return 1.0f / sqrtf(x); }
// E is written in terms of a and b, the parameter names of the eight functions generated here, so
// an expression given to the macro has to use exactly those names.
#define ZSIM_ROUNDED(OP, E)                                                        \
  inline float __f##OP##_rn(float a, float b) { return E; }                       \
  inline float __f##OP##_rz(float a, float b) { return E; }                       \
  inline float __f##OP##_ru(float a, float b) { return E; }                       \
  inline float __f##OP##_rd(float a, float b) { return E; }                       \
  inline double __d##OP##_rn(double a, double b) { return E; }                    \
  inline double __d##OP##_rz(double a, double b) { return E; }                    \
  inline double __d##OP##_ru(double a, double b) { return E; }                    \
  inline double __d##OP##_rd(double a, double b) { return E; }
ZSIM_ROUNDED(add, a + b)
ZSIM_ROUNDED(sub, a - b)
ZSIM_ROUNDED(mul, a * b)
#undef ZSIM_ROUNDED
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fmaf_rz(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fmaf_ru(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fmaf_rd(float a, float b, float c) { return fmaf(a, b, c); }
// fma rounds once, after the addition, where a * b + c may round the product as well and lose its
// low bits.
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }
inline float sinpif(float x) { return sinf(3.14159265358979f * x); }
inline float cospif(float x) { return cosf(3.14159265358979f * x); }
inline double sinpi(double x) { return sin(3.141592653589793 * x); }
inline double cospi(double x) { return cos(3.141592653589793 * x); }
inline void sincospif(float x, float *s, float *c) { *s = sinpif(x); *c = cospif(x); }
inline void sincospi(double x, double *s, double *c) { *s = sinpi(x); *c = cospi(x); }
inline float exp10f(float x) { return powf(10.0f, x); }
// Uses the identity that the normal distribution function is half of erfc(-x / sqrt 2). For very
// negative x this keeps the tiny result, which a form such as 0.5 * (1 + erf) would cancel to
// zero.
inline float normcdff(float x) { return 0.5f * erfcf(-x * 0.70710678118654752f); }
inline double normcdf(double x) { return 0.5 * erfc(-x * 0.70710678118654752); }
inline float norm3df(float a, float b, float c) { return sqrtf(a * a + b * b + c * c); }
inline float rnorm3df(float a, float b, float c) { return 1.0f / norm3df(a, b, c); }
inline float rhypotf(float a, float b) { return 1.0f / hypotf(a, b); }
// Conversions with a rounding mode: nearest even, toward zero, up, down. Float to integer
// saturates and takes NaN to 0, as the GPU's conversions do.
namespace zsim {
// The range checks come before the cast because converting an out-of-range or NaN value to an
// integer is undefined in C++.
template <class I, class F> inline I convert_saturating(F v) {
  if (v != v) return 0;
  if (v <= (F)std::numeric_limits<I>::min()) return std::numeric_limits<I>::min();
  // The test is >= because the limit itself may round up: INT_MAX as a float is 2147483648,
  // already one too many for an int. The next float below, 2147483520, converts without trouble.
  if (v >= (F)std::numeric_limits<I>::max()) return std::numeric_limits<I>::max();
  return (I)v;
}
}  // namespace zsim
// Rounding to a whole number comes first and saturation second, so the final cast drops no
// fraction. For -2.5 the rn, rz and ru forms give -2 and rd gives -3; for 2.5 only ru gives 3. The
// rn form follows the host's current rounding mode, which is nearest even by default.
#define ZSIM_F2I(F, FN, I, IN)                                                                        \
  inline I __##FN##2##IN##_rn(F x) { return zsim::convert_saturating<I>(std::nearbyint(x)); }        \
  inline I __##FN##2##IN##_rz(F x) { return zsim::convert_saturating<I>(std::trunc(x)); }            \
  inline I __##FN##2##IN##_ru(F x) { return zsim::convert_saturating<I>(std::ceil(x)); }             \
  inline I __##FN##2##IN##_rd(F x) { return zsim::convert_saturating<I>(std::floor(x)); }
#define ZSIM_I2F(I, IN, F, FN)                                                                        \
  inline F __##IN##2##FN##_rn(I x) { return (F)x; }                                                 \
  inline F __##IN##2##FN##_rz(I x) { return (F)x; }                                                 \
  inline F __##IN##2##FN##_ru(I x) { return (F)x; }                                                 \
  inline F __##IN##2##FN##_rd(I x) { return (F)x; }
// The second argument is the piece used in the names, so long long with ll yields __float2ll_rn
// and __ll2float_rn.
#define ZSIM_CONVERSIONS(I, IN)                                                                       \
  ZSIM_F2I(float, float, I, IN) ZSIM_F2I(double, double, I, IN) ZSIM_I2F(I, IN, float, float)      \
  ZSIM_I2F(I, IN, double, double)
ZSIM_CONVERSIONS(int, int)
ZSIM_CONVERSIONS(unsigned int, uint)
ZSIM_CONVERSIONS(long long, ll)
ZSIM_CONVERSIONS(unsigned long long, ull)
#undef ZSIM_CONVERSIONS
#undef ZSIM_I2F
#undef ZSIM_F2I
inline float __double2float_rn(double x) { return (float)x; }
inline float __double2float_rz(double x) { float f = (float)x; return std::fabs((double)f) > std::fabs(x) ? std::nextafter(f, 0.0f) : f; }
// Moves up one float only when the cast landed below x. NaN fails the comparison and passes
// through, here and in the two neighbours.
inline float __double2float_ru(double x) { float f = (float)x; return (double)f < x ? std::nextafter(f, INFINITY) : f; }
inline float __double2float_rd(double x) { float f = (float)x; return (double)f > x ? std::nextafter(f, -INFINITY) : f; }
// The bits are moved with memcpy, since reading a float through an int pointer would break the
// aliasing rules. Compilers reduce it to a register move.
inline int __float_as_int(float x) { int r; std::memcpy(&r, &x, 4); return r; }
inline unsigned __float_as_uint(float x) { unsigned r; std::memcpy(&r, &x, 4); return r; }
inline float __int_as_float(int x) { float r; std::memcpy(&r, &x, 4); return r; }
inline float __uint_as_float(unsigned x) { float r; std::memcpy(&r, &x, 4); return r; }
inline long long __double_as_longlong(double x) { long long r; std::memcpy(&r, &x, 8); return r; }
inline double __longlong_as_double(long long x) { double r; std::memcpy(&r, &x, 8); return r; }
// For 1.0 the high word is 0x3ff00000 and the low word 0.
inline int __double2hiint(double x) { return (int)(__double_as_longlong(x) >> 32); }
inline int __double2loint(double x) { return (int)__double_as_longlong(x); }
// The low word is made unsigned before it widens. A negative lo would otherwise extend its sign
// over the upper half and wipe out hi.
inline double __hiloint2double(int hi, int lo) { return __longlong_as_double(((long long)hi << 32) | (unsigned)lo); }
// Only NaN differs from itself. This relies on IEEE comparisons, so a build with fast-math options
// may fold it to 0.
inline int __isnanf(float x) { return x != x; }
inline int __isinff(float x) { return std::isinf(x); }
inline int __finitef(float x) { return std::isfinite(x); }

// The inverse error functions CUDA has beyond the C library: a rough start (Winitzki's
// approximation), then Newton's steps on erf or erfc in double precision.
namespace zsim {
// The caller supplies log(1 - x^2) ready made, because the accurate way to compute it depends on
// whether the argument is near 0 or near 1. That logarithm is never positive, so the inner root is
// at least as large as b and the outer one gets no negative argument.
inline double erfinv_guess(double log_1mx2, double sign) {
  const double a = 0.147, b = 2.0 / (3.141592653589793 * a) + log_1mx2 / 2;
  return sign * std::sqrt(std::sqrt(b * b - log_1mx2 / a) - b);
}
inline double erfcinv_small(double c) {  // 0 < c < 0.5: the root x > 0 of erfc(x) = c
  // With y = 1 - c, the term 1 - y^2 equals c * (2 - c), which needs no subtraction from 1 and so
  // stays accurate for tiny c.
  double x = erfinv_guess(std::log(c * (2 - c)), 1.0);
  for (int i = 0; i < 8; ++i) {
    // A Newton step: the error divided by the slope of erfc, which is -2 / sqrt(pi) * exp(-x^2).
    // The loop ends once a step no longer changes x noticeably, and after eight at the latest.
    double step = (std::erfc(x) - c) / (-1.1283791670955126 * std::exp(-x * x));
    x -= step;
    if (std::fabs(step) <= 1e-16 * x) break;
  }
  return x;
}
inline double erfinv(double y) {
  // NaN, out-of-range values and the two end points are dealt with first, since the guess would
  // take the logarithm of zero at -1 and 1.
  if (y != y || y < -1 || y > 1) return NAN;
  if (y == 1) return INFINITY;
  if (y == -1) return -INFINITY;
  // Near 1 the curve of erf is flat and the information lies in the distance 1 - y, which is exact
  // for y above 0.5. So 0.9 is solved as erfc(x) = 0.1, and negative values use the odd symmetry
  // of erf.
  if (y > 0.5) return erfcinv_small(1 - y);
  if (y < -0.5) return -erfcinv_small(1 + y);
  // log1p keeps the small term: for y = 1e-10, 1 - y * y would round to 1 and its logarithm to 0.
  double x = erfinv_guess(std::log1p(-y * y), y < 0 ? -1.0 : 1.0);
  // For y = 0 the guess is already exact, so no steps are taken.
  for (int i = 0; i < 8 && y != 0; ++i) {
    double step = (std::erf(x) - y) / (1.1283791670955126 * std::exp(-x * x));
    x -= step;
    if (std::fabs(step) <= 1e-16 * std::fabs(x)) break;
  }
  return x;
}
inline double erfcinv(double c) {
  if (c != c || c < 0 || c > 2) return NAN;
  if (c == 0) return INFINITY;
  if (c == 2) return -INFINITY;
  // A small c goes to the solver as it is. Forming 1 - c first would turn 1e-20 into exactly 1 and
  // the answer into infinity.
  if (c < 0.5) return erfcinv_small(c);
  // Uses erfc(-x) = 2 - erfc(x) to map the upper tail onto the lower one; 1.9 becomes the negated
  // root for 0.1.
  if (c > 1.5) return -erfcinv_small(2 - c);
  // Here 1 - c lies between -0.5 and 0.5, so erfinv takes its middle branch and never calls back
  // into the tail solver.
  return erfinv(1 - c);
}
}  // namespace zsim
// The float versions are worked out in double and rounded once at the end.
inline float erfinvf(float y) { return (float)zsim::erfinv(y); }
inline double erfinv(double y) { return zsim::erfinv(y); }
inline float erfcinvf(float c) { return (float)zsim::erfcinv(c); }
inline double erfcinv(double c) { return zsim::erfcinv(c); }
// Inverts the normcdf formula: the quantile is -sqrt(2) times erfcinv(2p). The ends follow from
// erfcinv, p = 0 giving -infinity and p = 1 giving +infinity, and a p outside 0 to 1 gives NaN.
inline float normcdfinvf(float p) { return (float)(-1.4142135623730951 * zsim::erfcinv(2.0 * p)); }
inline double normcdfinv(double p) { return -1.4142135623730951 * zsim::erfcinv(2.0 * p); }
inline float erfcxf(float x) { return (float)(std::exp((double)x * x) * std::erfc((double)x)); }
// For large x the exponential overflows while erfc underflows, and their product would be NaN.
// From 25 on, where both factors are still representable, the first two terms of the asymptotic
// series are used instead.
inline double erfcx(double x) { return x < 25 ? std::exp(x * x) * std::erfc(x) : 0.5641895835477563 / x * (1 - 0.5 / (x * x)); }
// The squares are summed in double, so elements near 1e30f do not overflow as they would in float.
// An empty or all-zero array gives infinity here and 0 in normf.
inline float rnormf(int n, const float *a) { double s = 0; for (int i = 0; i < n; ++i) s += (double)a[i] * a[i]; return (float)(1 / std::sqrt(s)); }
inline float normf(int n, const float *a) { double s = 0; for (int i = 0; i < n; ++i) s += (double)a[i] * a[i]; return (float)std::sqrt(s); }
inline float norm4df(float a, float b, float c, float d) { return sqrtf(a * a + b * b + c * c + d * d); }
inline float rnorm4df(float a, float b, float c, float d) { return 1.0f / norm4df(a, b, c, d); }
inline double norm3d(double a, double b, double c) { return std::sqrt(a * a + b * b + c * c); }
inline double rnorm3d(double a, double b, double c) { return 1.0 / norm3d(a, b, c); }
inline double rhypot(double a, double b) { return 1.0 / std::hypot(a, b); }
inline float __frcp_rz(float x) { return 1.0f / x; }
inline float __frcp_ru(float x) { return 1.0f / x; }
inline float __frcp_rd(float x) { return 1.0f / x; }
inline float __fsqrt_rz(float x) { return sqrtf(x); }
inline float __fsqrt_ru(float x) { return sqrtf(x); }
inline float __fsqrt_rd(float x) { return sqrtf(x); }
inline float __fdiv_rz(float x, float y) { return x / y; }
inline float __fdiv_ru(float x, float y) { return x / y; }
inline float __fdiv_rd(float x, float y) { return x / y; }
inline double __dsqrt_rz(double x) { return std::sqrt(x); }
inline double __dsqrt_ru(double x) { return std::sqrt(x); }
inline double __dsqrt_rd(double x) { return std::sqrt(x); }
inline double __ddiv_rz(double x, double y) { return x / y; }
inline double __ddiv_ru(double x, double y) { return x / y; }
inline double __ddiv_rd(double x, double y) { return x / y; }
inline double __fma_rz(double a, double b, double c) { return std::fma(a, b, c); }
inline double __fma_ru(double a, double b, double c) { return std::fma(a, b, c); }
inline double __fma_rd(double a, double b, double c) { return std::fma(a, b, c); }

// SIMD intrinsics on the two 16-bit or four 8-bit lanes of an unsigned int.
namespace zsim {
// Takes the lanes apart, applies f to each pair as plain ints and packs the results again. As
// every lane is computed in a full int, no carry or borrow can reach its neighbour. Bits must be 8
// or 16.
template <int Bits, bool Signed, class F> inline unsigned simd(unsigned a, unsigned b, F f) {
  unsigned r = 0;
  const unsigned lane_mask = (1u << Bits) - 1;
  for (int s = 0; s < 32; s += Bits) {
    int x = (int)((a >> s) & lane_mask), y = (int)((b >> s) & lane_mask);
    if (Signed) {
      // Flipping the sign bit and subtracting its weight extends the sign: for 8 bits 0xff becomes
      // 127 and then -1, while 0x05 becomes 133 and then 5.
      x = (x ^ (1 << (Bits - 1))) - (1 << (Bits - 1));
      y = (y ^ (1 << (Bits - 1))) - (1 << (Bits - 1));
    }
    // The mask cuts the result to the lane's width, which is what makes the functions without
    // clamp_lane wrap around.
    r |= ((unsigned)f(x, y) & lane_mask) << s;
  }
  return r;
}
// The limits are -128 to 127 for signed bytes and 0 to 255 for unsigned ones. The sum or
// difference must arrive unmasked, or the excess would already be lost.
template <int Bits, bool Signed> inline int clamp_lane(int v) {
  const int lo = Signed ? -(1 << (Bits - 1)) : 0, hi = Signed ? (1 << (Bits - 1)) - 1 : (1 << Bits) - 1;
  return v < lo ? lo : (v > hi ? hi : v);
}
}  // namespace zsim
// The expression is variadic because clamp_lane<B, true>(...) contains a comma that the
// preprocessor would take for an argument separator. B gives the expression its lane width.
#define ZSIM_SIMD(NAME, BITS, SIGNED, ...) \
  inline unsigned NAME(unsigned a, unsigned b) {                                                  \
    return zsim::simd<BITS, SIGNED>(a, b, [](int x, int y) { [[maybe_unused]] constexpr int B = BITS; return (__VA_ARGS__); }); \
  }
// Each entry yields two functions, the name with 2 for halves and with 4 for bytes.
#define ZSIM_SIMD_BOTH(NAME, SIGNED, ...) ZSIM_SIMD(NAME##2, 16, SIGNED, __VA_ARGS__) ZSIM_SIMD(NAME##4, 8, SIGNED, __VA_ARGS__)
// The Signed flag decides how lanes are read, so 0xff is 255 in __vmaxu4 and -1 in __vmaxs4.
// Comparisons named __vcmp return -1, which fills the lane with ones, while the __vset ones leave
// 1. __vavgu rounds halves up; __vavgs rounds them away from zero, so a sum of 3 gives 2 and a sum
// of -3 gives -2.
ZSIM_SIMD_BOTH(__vadd, false, x + y)
ZSIM_SIMD_BOTH(__vsub, false, x - y)
ZSIM_SIMD_BOTH(__vaddss, true, zsim::clamp_lane<B, true>(x + y))
ZSIM_SIMD_BOTH(__vaddus, false, zsim::clamp_lane<B, false>(x + y))
ZSIM_SIMD_BOTH(__vsubss, true, zsim::clamp_lane<B, true>(x - y))
ZSIM_SIMD_BOTH(__vsubus, false, zsim::clamp_lane<B, false>(x - y))
ZSIM_SIMD_BOTH(__vabsdiffu, false, x > y ? x - y : y - x)
ZSIM_SIMD_BOTH(__vabsdiffs, true, x > y ? x - y : y - x)
ZSIM_SIMD_BOTH(__vavgu, false, (x + y + 1) >> 1)
ZSIM_SIMD_BOTH(__vavgs, true, (x + y + ((x + y) >= 0 ? 1 : 0)) >> 1)
ZSIM_SIMD_BOTH(__vhaddu, false, (x + y) >> 1)
ZSIM_SIMD_BOTH(__vmaxu, false, x > y ? x : y)
ZSIM_SIMD_BOTH(__vminu, false, x < y ? x : y)
ZSIM_SIMD_BOTH(__vmaxs, true, x > y ? x : y)
ZSIM_SIMD_BOTH(__vmins, true, x < y ? x : y)
ZSIM_SIMD_BOTH(__vcmpeq, false, x == y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpne, false, x != y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpgeu, false, x >= y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpgtu, false, x > y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpleu, false, x <= y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpltu, false, x < y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpges, true, x >= y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmpgts, true, x > y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmples, true, x <= y ? -1 : 0)
ZSIM_SIMD_BOTH(__vcmplts, true, x < y ? -1 : 0)
ZSIM_SIMD_BOTH(__vseteq, false, x == y)
ZSIM_SIMD_BOTH(__vsetne, false, x != y)
ZSIM_SIMD_BOTH(__vsetgeu, false, x >= y)
ZSIM_SIMD_BOTH(__vsetgtu, false, x > y)
ZSIM_SIMD_BOTH(__vsetleu, false, x <= y)
ZSIM_SIMD_BOTH(__vsetltu, false, x < y)
#undef ZSIM_SIMD_BOTH
#undef ZSIM_SIMD
inline unsigned __vsadu2(unsigned a, unsigned b) { unsigned d = __vabsdiffu2(a, b); return (d & 0xffff) + (d >> 16); }
// The result is one plain number and not packed lanes; four byte differences add up to 1020 at
// most.
inline unsigned __vsadu4(unsigned a, unsigned b) { unsigned d = __vabsdiffu4(a, b); return (d & 0xff) + ((d >> 8) & 0xff) + ((d >> 16) & 0xff) + (d >> 24); }
// Taking the distance to zero gives the absolute value. The most negative lane has no positive
// counterpart, so 0x8000 stays 0x8000, and 0x80 does in the byte form.
inline unsigned __vabs2(unsigned a) { return __vabsdiffs2(a, 0); }
inline unsigned __vabs4(unsigned a) { return __vabsdiffs4(a, 0); }
// Each lane is subtracted from zero and wraps by itself, so the most negative value maps to itself
// here as well.
inline unsigned __vneg2(unsigned a) { return __vsub2(0, a); }
inline unsigned __vneg4(unsigned a) { return __vsub4(0, a); }
// Dot products of packed bytes (and of 16-bit halves with two bytes), as int8 code uses them.
inline int __dp4a(int a, int b, int c) {
  // The cast to signed char keeps the lowest byte after the shift and reads it as signed. With a =
  // 0xff, b = 2 and c = 10 the first product is -2 and the result 8.
  for (int s = 0; s < 32; s += 8) c += (int)(signed char)(a >> s) * (int)(signed char)(b >> s);
  return c;
}
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
  // The same inputs give 520 here, as 0xff is read as 255. The four products together stay below
  // 2^18, so the sum wraps only if c is already large.
  for (int s = 0; s < 32; s += 8) c += ((a >> s) & 0xffu) * ((b >> s) & 0xffu);
  return c;
}
inline int __dp2a_lo(int a, int b, int c) {
  // The low half of a is paired with byte 0 of b and the high half with byte 1. For a = 0x00030002
  // and b = 0x07060504 that is 2 * 4 + 3 * 5 = 23, plus c.
  return c + (int)(short)a * (int)(signed char)b + (int)(short)(a >> 16) * (int)(signed char)(b >> 8);
}
inline int __dp2a_hi(int a, int b, int c) {
  // The same pairing with bytes 2 and 3 of b: the values above give 2 * 6 + 3 * 7 = 33, plus c.
  return c + (int)(short)a * (int)(signed char)(b >> 16) + (int)(short)(a >> 16) * (int)(signed char)(b >> 24);
}
inline unsigned __dp2a_lo(unsigned a, unsigned b, unsigned c) {
  // The high half of a needs no mask, since shifting an unsigned value brings in zeros; the same
  // goes for b >> 24 in the hi form.
  return c + (a & 0xffffu) * (b & 0xffu) + (a >> 16) * ((b >> 8) & 0xffu);
}
inline unsigned __dp2a_hi(unsigned a, unsigned b, unsigned c) {
  return c + (a & 0xffffu) * ((b >> 16) & 0xffu) + (a >> 16) * (b >> 24);
}
