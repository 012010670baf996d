// Warp-synchronous code through `volatile` pointers (the tail of the classic reduction,
// `if (tid < 32) { s[tid] += s[tid + 32]; s[tid] += s[tid + 16]; ... }`). A GPU's warp runs
// each statement for all its lanes together; here a block's threads run one after another.
// The driver turns each `volatile T *` of device code into a WarpVolatile<T>, whose element
// writes meet the other lanes of the warp: every lane's write is held until each lane of the
// warp that has not returned is at such a write or waits elsewhere, and then all are done at
// once. So each read sees the writes of the statement before, of every lane, and no write
// comes before a read of the same statement by another lane. Reads are plain volatile reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zsim {

// The calling lane's write of `size` bytes at `p`, done when the lanes of its warp meet.
void warp_store(volatile void *p, uint64_t bits, unsigned size);
// Volatile reads since the worker's last write through a stand-in: a thread that reads this
// many without writing spins on a flag, and lets the other threads run (warp_spin).
extern __thread unsigned warp_reads;
constexpr unsigned kSpinReads = 4096;
void warp_spin();
// A failed atomicCAS counts as such a read: a thread spinning on a lock lets the others run
// (the holder's write that frees it may be held).
inline void cas_failed() {
  if (__builtin_expect(++warp_reads >= kSpinReads, 0)) warp_spin();
}

template <class T> struct WarpRef {
  using V = std::remove_cv_t<T>;
  volatile T *p;

  V get() const {
    if (__builtin_expect(++warp_reads >= kSpinReads, 0)) warp_spin();
    return *p;
  }
  void put(const V &v) const {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(V));
    warp_store(p, bits, sizeof(V));
  }
  operator V() const { return get(); }
  const WarpRef &operator=(const V &v) const { put(v); return *this; }
  const WarpRef &operator=(const WarpRef &o) const { put(o.get()); return *this; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U, V>>>
  const WarpRef &operator=(const U &u) const { put(static_cast<V>(u)); return *this; }
  volatile T *operator&() const { return p; }
#define ZSIM_WARP_COMPOUND(OP)                                      \
  template <class U> const WarpRef &operator OP(const U &u) const { \
    V v = get();                                                    \
    v OP u;                                                         \
    put(v);                                                         \
    return *this;                                                   \
  }
  ZSIM_WARP_COMPOUND(+=)
  ZSIM_WARP_COMPOUND(-=)
  ZSIM_WARP_COMPOUND(*=)
  ZSIM_WARP_COMPOUND(/=)
  ZSIM_WARP_COMPOUND(%=)
  ZSIM_WARP_COMPOUND(&=)
  ZSIM_WARP_COMPOUND(|=)
  ZSIM_WARP_COMPOUND(^=)
  ZSIM_WARP_COMPOUND(<<=)
  ZSIM_WARP_COMPOUND(>>=)
#undef ZSIM_WARP_COMPOUND
  const WarpRef &operator++() const { V v = get(); put(++v); return *this; }
  const WarpRef &operator--() const { V v = get(); put(--v); return *this; }
  V operator++(int) const { V v = get(); V n = v; put(++n); return v; }
  V operator--(int) const { V v = get(); V n = v; put(--n); return v; }
};

// An element: numbers, enums and pointers of up to 8 bytes meet the warp when written;
// other elements (structures, reached with `.`) are plain volatile ones.
template <class T> inline decltype(auto) warp_element(volatile T *q) {
  using V = std::remove_cv_t<T>;
  if constexpr ((std::is_arithmetic_v<V> || std::is_enum_v<V> || std::is_pointer_v<V>) &&
                sizeof(V) <= 8 && !std::is_const_v<T>) {
    return WarpRef<T>{q};
  } else {
    return (*q);
  }
}

template <class I> constexpr bool is_index_v = std::is_integral_v<I> || std::is_enum_v<I>;

template <class T> struct WarpVolatile {
  volatile T *p = nullptr;

  WarpVolatile() = default;
  WarpVolatile(volatile T *q) : p(q) {}
  // From what converts to the pointer: arrays, the dynamic shared memory's stand-in.
  template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, WarpVolatile> &&
                                          !std::is_pointer_v<std::decay_t<U>> &&
                                          std::is_convertible_v<U &&, volatile T *>, int> = 0>
  WarpVolatile(U &&u) : p(std::forward<U>(u)) {}
  // A cast, `(volatile float *)bytes`, as the cast to the pointer would do it.
  template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, WarpVolatile> &&
                                          !std::is_convertible_v<U &&, volatile T *>, int> = 0,
            class = decltype((volatile T *)std::declval<U &&>())>
  explicit WarpVolatile(U &&u) : p((volatile T *)std::forward<U>(u)) {}

  operator volatile T *() const { return p; }
  // Casts to other pointers, `(int *)lock` for an atomic, as from the pointer itself.
  template <class U> explicit operator U *() const { return (U *)p; }
  template <class I, std::enable_if_t<is_index_v<I>, int> = 0>
  decltype(auto) operator[](I i) const { return warp_element(p + i); }
  decltype(auto) operator*() const { return warp_element(p); }
  volatile T *operator->() const { return p; }
  template <class I, std::enable_if_t<is_index_v<I>, int> = 0>
  WarpVolatile operator+(I i) const { return p + i; }
  template <class I, std::enable_if_t<is_index_v<I>, int> = 0>
  friend WarpVolatile operator+(I i, WarpVolatile w) { return w.p + i; }
  template <class I, std::enable_if_t<is_index_v<I>, int> = 0>
  WarpVolatile operator-(I i) const { return p - i; }
  std::ptrdiff_t operator-(WarpVolatile o) const { return p - o.p; }
  template <class I> WarpVolatile &operator+=(I i) { p += i; return *this; }
  template <class I> WarpVolatile &operator-=(I i) { p -= i; return *this; }
  WarpVolatile &operator++() { ++p; return *this; }
  WarpVolatile &operator--() { --p; return *this; }
  WarpVolatile operator++(int) { WarpVolatile o = *this; ++p; return o; }
  WarpVolatile operator--(int) { WarpVolatile o = *this; --p; return o; }
};

// A static `__shared__ volatile T name[N]`: the array itself (its size, its address), its
// elements reached as through a volatile pointer.
template <class A> struct WarpVolatileArray {
  using E = std::remove_extent_t<A>;
  volatile E data[std::extent_v<A>];

  operator volatile E *() { return data; }
  template <class I, std::enable_if_t<is_index_v<I>, int> = 0>
  decltype(auto) operator[](I i) { return warp_element(data + i); }
  decltype(auto) operator*() { return warp_element(data); }
};

// Device printf with elements among its arguments prints their values.
template <class T> inline std::remove_cv_t<T> print_value(const WarpRef<T> &r) { return r.get(); }
template <class T> inline volatile T *print_value(const WarpVolatile<T> &w) { return w.p; }

}  // namespace zsim
