// The race check on shared memory (the driver's --race-check): the driver turns each
// `__shared__` array into a SharedChecked (a variable into a SharedScalar) and each `name[`
// in its scope into `name.zsim_at(__FILE__, __LINE__)[`, so that every element read or
// written through the array names its source line to the runtime, which keeps the accesses of each barrier epoch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zsim {

void race_access(const void *base, const void *element, const char *name, bool write,
                 const char *file, int line);

// One element of arithmetic type: a read where it converts, a write where it is assigned.
template <class T> struct RaceRef {
  using V = std::remove_cv_t<T>;
  T *p;
  const void *base;
  const char *name;
  const char *file;
  int line;

  V get() const {
    race_access(base, (const void *)p, name, false, file, line);
    return *p;
  }
  void put(const V &v) const {
    race_access(base, (const void *)p, name, true, file, line);
    if constexpr (std::is_volatile_v<T> && sizeof(V) <= 8) {
      // A volatile element keeps the warp's lockstep (warp_volatile.h) under the check too.
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof(V));
      warp_store(p, bits, sizeof(V));
    } else {
      *p = v;
    }
  }
  operator V() const { return get(); }
  const RaceRef &operator=(const V &v) const { put(v); return *this; }
  const RaceRef &operator=(const RaceRef &o) const { put(o.get()); return *this; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U, V>>>
  const RaceRef &operator=(const U &u) const { put(static_cast<V>(u)); return *this; }
  T *operator&() const { return p; }
#define ZSIM_RACE_COMPOUND(OP)                                      \
  template <class U> const RaceRef &operator OP(const U &u) const { \
    V v = get();                                                    \
    v OP u;                                                         \
    put(v);                                                         \
    return *this;                                                   \
  }
  ZSIM_RACE_COMPOUND(+=)
  ZSIM_RACE_COMPOUND(-=)
  ZSIM_RACE_COMPOUND(*=)
  ZSIM_RACE_COMPOUND(/=)
  ZSIM_RACE_COMPOUND(%=)
  ZSIM_RACE_COMPOUND(&=)
  ZSIM_RACE_COMPOUND(|=)
  ZSIM_RACE_COMPOUND(^=)
  ZSIM_RACE_COMPOUND(<<=)
  ZSIM_RACE_COMPOUND(>>=)
#undef ZSIM_RACE_COMPOUND
  const RaceRef &operator++() const { V v = get(); put(++v); return *this; }
  const RaceRef &operator--() const { V v = get(); put(--v); return *this; }
  V operator++(int) const { V v = get(); V n = v; put(++n); return v; }
  V operator--(int) const { V v = get(); V n = v; put(--n); return v; }
};

template <class E> struct RaceView;

// What `view[i]` gives: a row of a multi-dimensional array, a checked element, or (for
// structures, which `.` reaches past any wrapper) the element itself, unchecked.
template <class E>
decltype(auto) race_element(E *q, const void *base, const char *name, const char *file, int line) {
  if constexpr (std::is_array_v<E>) {
    return RaceView<std::remove_extent_t<E>>{*q, base, name, file, line};
  } else if constexpr (std::is_arithmetic_v<std::remove_cv_t<E>>) {
    return RaceRef<E>{q, base, name, file, line};
  } else {
    return (*q);
  }
}

template <class E> struct RaceView {
  E *p;
  const void *base;
  const char *name;
  const char *file;
  int line;
  template <class I> decltype(auto) operator[](I i) const {
    return race_element(p + i, base, name, file, line);
  }
  operator E *() const { return p; }
};

// A static `__shared__` array under the check; its elements stay uninitialised.
template <class A> struct SharedChecked {
  using E = std::remove_extent_t<A>;
  A data;
  const char *zsim_name;
  explicit SharedChecked(const char *n) : zsim_name(n) {}
  SharedChecked(const SharedChecked &) = delete;
  operator E *() { return data; }
  template <class I> E &operator[](I i) { return data[i]; }
  RaceView<E> zsim_at(const char *file, int line) { return {data, (const void *)data, zsim_name, file, line}; }
};

// A static `__shared__` variable under the check.
template <class T> struct SharedScalar {
  T data;
  const char *zsim_name;
  explicit SharedScalar(const char *n) : zsim_name(n) {}
  SharedScalar(const SharedScalar &) = delete;
  operator T &() { return data; }
  template <class U> SharedScalar &operator=(const U &u) { data = u; return *this; }
  decltype(auto) zsim_at(const char *file, int line) {
    return race_element(&data, (const void *)&data, zsim_name, file, line);
  }
};

// Device printf with checked elements among its arguments prints their values.
template <class T> inline std::remove_cv_t<T> print_value(const RaceRef<T> &r) { return r.get(); }

}  // namespace zsim
