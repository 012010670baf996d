// Device, managed and pinned host memory. Each allocation has pages of its own with a
// guard page on each side, its end at the guard above, so that an access out of bounds
// faults in the kernel; freed memory stays unmapped for a while for the same reason.
// The end is rounded only to 16 bytes (the alignment of the widest vector type), so that
// one element past an array of 1000 floats is already in the guard page.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "internal.h"

namespace zsim {
namespace {

enum class Kind { kDevice, kManaged, kHost, kRegistered, kSymbol };

struct Allocation {
  char *start;      // what the program got
  size_t size;
  char *map;        // the whole mapping, guards included
  size_t map_size;
  Kind kind;
  bool freed;
};

std::mutex memory_mutex;
std::map<uintptr_t, Allocation> allocations;  // by map address
std::deque<uintptr_t> quarantine;
size_t quarantined = 0;
size_t device_in_use = 0;
constexpr size_t kQuarantineLimit = 256u << 20;
// Device memory is closed to the host outside launches and the runtime's own copies, so that
// host code that reads it is reported, as a GPU's memory is out of the host's reach.
int device_open = 0;
constexpr size_t kPage = 4096;

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::kDevice: return "cudaMalloc";
    case Kind::kManaged: return "cudaMallocManaged";
    case Kind::kHost: return "cudaMallocHost";
    case Kind::kRegistered: return "cudaHostRegister";
    default: return "a __device__ variable";
  }
}

// The allocation whose mapping holds p; the caller holds the mutex.
Allocation *find(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto it = allocations.upper_bound(a);
  if (it == allocations.begin()) return nullptr;
  --it;
  Allocation &x = it->second;
  if (a < it->first + x.map_size) return &x;
  return nullptr;
}

// What an allocation takes before the guard page: its size rounded to 16 bytes, so that a
// start 256-byte aligned stays so whenever the size is a multiple of 256 (pitched rows,
// most arrays), and any start is aligned for every vector type.
size_t placed_size(size_t size) { return (size + 15) & ~size_t(15); }
// What it counts against the model's global memory: granules of 256 bytes, as on a GPU.
size_t accounted(size_t size) { return (size + 255) & ~size_t(255); }

cudaError_t allocate(void **out, size_t size, Kind kind) {
  if (out == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t e = sticky_error()) return e;
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  install_fault_handlers();
  size_t data = placed_size(size);
  size_t pages = (data + kPage - 1) & ~(kPage - 1);
  std::lock_guard<std::mutex> lock(memory_mutex);
  if (kind == Kind::kDevice || kind == Kind::kManaged) {
    if (device_in_use + accounted(size) > current_model().global_memory) {
      *out = nullptr;
      return record_error(cudaErrorMemoryAllocation);
    }
  }
  size_t map_size = pages + 2 * kPage;
  void *m = mmap(nullptr, map_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    *out = nullptr;
    return record_error(cudaErrorMemoryAllocation);
  }
  char *map = static_cast<char *>(m);
  int prot = kind != Kind::kDevice || device_open || host_memory_allowed() ? PROT_READ | PROT_WRITE : PROT_NONE;
  if (mprotect(map + kPage, pages, prot) != 0) {
    munmap(m, map_size);
    *out = nullptr;
    return record_error(cudaErrorMemoryAllocation);
  }
  char *start = map + kPage + pages - data;
  allocations[reinterpret_cast<uintptr_t>(map)] = Allocation{start, size, map, map_size, kind, false};
  if (kind == Kind::kDevice || kind == Kind::kManaged) device_in_use += accounted(size);
  *out = start;
  return cudaSuccess;
}

cudaError_t release(void *p, bool host) {
  if (p == nullptr) return cudaSuccess;
  if (cudaError_t e = sticky_error()) return e;
  std::lock_guard<std::mutex> lock(memory_mutex);
  Allocation *a = find(p);
  if (a == nullptr || a->start != p || a->freed || (a->kind == Kind::kHost) != host ||
      a->kind == Kind::kRegistered || a->kind == Kind::kSymbol)
    return record_error(cudaErrorInvalidValue);
  a->freed = true;
  mprotect(a->map, a->map_size, PROT_NONE);
  if (a->kind == Kind::kDevice || a->kind == Kind::kManaged) device_in_use -= accounted(a->size);
  quarantine.push_back(reinterpret_cast<uintptr_t>(a->map));
  quarantined += a->map_size;
  while (quarantined > kQuarantineLimit && !quarantine.empty()) {
    auto it = allocations.find(quarantine.front());
    quarantine.pop_front();
    quarantined -= it->second.map_size;
    munmap(it->second.map, it->second.map_size);
    allocations.erase(it);
  }
  return cudaSuccess;
}

}  // namespace

void open_device_memory(bool open) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  // A program with Thrust works on device memory on the host: it stays open.
  bool was = device_open > 0 || host_memory_allowed();
  device_open += open ? 1 : -1;
  if ((device_open > 0 || host_memory_allowed()) == was) return;
  for (auto &entry : allocations) {
    Allocation &a = entry.second;
    if (a.kind == Kind::kDevice && !a.freed)
      mprotect(a.map + kPage, a.map_size - 2 * kPage, open ? PROT_READ | PROT_WRITE : PROT_NONE);
  }
}

bool host_fault_on_device(const void *address, char *text, size_t size) {
  // In a signal handler: no waiting for a lock another thread may hold.
  if (!memory_mutex.try_lock()) return false;
  Allocation *a = find(address);
  bool device = a != nullptr && a->kind == Kind::kDevice && !a->freed &&
                static_cast<const char *>(address) >= a->map + kPage &&
                static_cast<const char *>(address) < a->map + a->map_size - kPage;
  if (device)
    snprintf(text, size,
             "zsim: host code accessed device memory at %p (in %zu bytes allocated by cudaMalloc "
             "at %p); copy it to the host with cudaMemcpy first, or allocate it with "
             "cudaMallocManaged\n", address, a->size, static_cast<void *>(a->start));
  // Host code past the end (or before the start) of managed or pinned memory: said as a
  // kernel's access is.
  const char *p = static_cast<const char *>(address);
  bool outside = !device && a != nullptr && !a->freed &&
                 (a->kind == Kind::kManaged || a->kind == Kind::kHost) &&
                 (p < a->start || p >= a->start + a->size);
  if (outside) {
    bool after = p >= a->start + a->size;
    size_t distance = after ? static_cast<size_t>(p - (a->start + a->size))
                            : static_cast<size_t>(a->start - p);
    snprintf(text, size,
             "zsim: host code accessed memory at %p: %zu bytes %s %zu bytes allocated at %p (%s)\n",
             address, distance, after ? "after the end of" : "before the start of", a->size,
             static_cast<void *>(a->start), kind_name(a->kind));
  }
  memory_mutex.unlock();
  return device || outside;
}

void describe_address(std::string &out, const void *address) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  Allocation *a = find(address);
  char text[256];
  const char *p = static_cast<const char *>(address);
  if (address == nullptr || reinterpret_cast<uintptr_t>(address) < 65536) {
    out += "a null pointer was dereferenced";
  } else if (a == nullptr) {
    out += "not memory of the device";
  } else if (a->freed) {
    snprintf(text, sizeof text, "in the %zu bytes at %p, freed already (%s)", a->size,
             static_cast<void *>(a->start), kind_name(a->kind));
    out += text;
  } else if (p < a->start) {
    snprintf(text, sizeof text, "%zu bytes before the start of %zu bytes allocated at %p (%s)",
             static_cast<size_t>(a->start - p), a->size, static_cast<void *>(a->start), kind_name(a->kind));
    out += text;
  } else {
    snprintf(text, sizeof text, "%zu bytes after the end of %zu bytes allocated at %p (%s)",
             static_cast<size_t>(p - (a->start + a->size)), a->size, static_cast<void *>(a->start),
             kind_name(a->kind));
    out += text;
  }
}

bool pointer_is_device(const void *p, std::string &why) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  Allocation *a = find(p);
  if (a == nullptr) {
    why = "is a host pointer, not memory of the device";
    return getenv("ZSIM_ALLOW_HOST_POINTERS") != nullptr || host_memory_allowed();
  }
  if (a->freed) {
    why = "points to memory freed already";
    return false;
  }
  return true;
}

void note_symbol(const void *symbol, size_t size) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  auto key = reinterpret_cast<uintptr_t>(symbol);
  if (find(symbol) == nullptr)
    allocations[key] = Allocation{(char *)symbol, size, (char *)symbol, size, Kind::kSymbol, false};
}

size_t device_memory_in_use() {
  std::lock_guard<std::mutex> lock(memory_mutex);
  return device_in_use;
}

// Which side a pointer is on, for cudaMemcpyDefault and the direction checks.
int memory_side(const void *p) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  Allocation *a = find(p);
  if (a == nullptr || a->freed) return a == nullptr ? 0 : -1;
  switch (a->kind) {
    case Kind::kDevice: case Kind::kSymbol: return 2;
    case Kind::kManaged: return 3;
    default: return 1;
  }
}

}  // namespace zsim

using zsim::Kind;

cudaError_t cudaMalloc(void **ptr, size_t size) { return zsim::allocate(ptr, size, Kind::kDevice); }
cudaError_t cudaMallocManaged(void **ptr, size_t size, unsigned) { return zsim::allocate(ptr, size, Kind::kManaged); }
cudaError_t cudaMallocHost(void **ptr, size_t size) { return zsim::allocate(ptr, size, Kind::kHost); }
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned) { return zsim::allocate(ptr, size, Kind::kHost); }
cudaError_t cudaMallocAsync(void **ptr, size_t size, cudaStream_t) { return zsim::allocate(ptr, size, Kind::kDevice); }
cudaError_t cudaFree(void *ptr) { return zsim::release(ptr, false); }
cudaError_t cudaFreeAsync(void *ptr, cudaStream_t) { return zsim::release(ptr, false); }
cudaError_t cudaFreeHost(void *ptr) { return zsim::release(ptr, true); }

cudaError_t cudaMallocPitch(void **ptr, size_t *pitch, size_t width, size_t height) {
  if (pitch == nullptr) return zsim::record_error(cudaErrorInvalidValue);
  *pitch = (width + 511) & ~size_t(511);
  return zsim::allocate(ptr, *pitch * height, Kind::kDevice);
}

cudaError_t cudaMalloc3D(cudaPitchedPtr *p, cudaExtent e) {
  size_t pitch = (e.width + 511) & ~size_t(511);
  void *ptr = nullptr;
  cudaError_t r = zsim::allocate(&ptr, pitch * e.height * e.depth, Kind::kDevice);
  *p = make_cudaPitchedPtr(ptr, pitch, e.width, e.height);
  return r;
}

cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned) {
  if (ptr == nullptr || size == 0) return zsim::record_error(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(zsim::memory_mutex);
  if (zsim::find(ptr) != nullptr) return zsim::record_error(cudaErrorHostMemoryAlreadyRegistered);
  zsim::allocations[reinterpret_cast<uintptr_t>(ptr)] =
      zsim::Allocation{(char *)ptr, size, (char *)ptr, size, Kind::kRegistered, false};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void *ptr) {
  std::lock_guard<std::mutex> lock(zsim::memory_mutex);
  auto it = zsim::allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == zsim::allocations.end() || it->second.kind != Kind::kRegistered)
    return zsim::record_error(cudaErrorHostMemoryNotRegistered);
  zsim::allocations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostGetFlags(unsigned *flags, void *ptr) {
  if (flags == nullptr) return zsim::record_error(cudaErrorInvalidValue);
  // Pinned memory is mapped and portable here, whatever flags it was allocated with.
  if (zsim::memory_side(ptr) != 1) return zsim::record_error(cudaErrorInvalidValue);
  *flags = cudaHostAllocMapped | cudaHostAllocPortable;
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void **device, void *host, unsigned) {
  *device = host;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attr, const void *ptr) {
  if (attr == nullptr) return zsim::record_error(cudaErrorInvalidValue);
  int side = zsim::memory_side(ptr);
  attr->device = 0;
  attr->type = side == 2 ? cudaMemoryTypeDevice : side == 3 ? cudaMemoryTypeManaged
               : side == 1 ? cudaMemoryTypeHost : cudaMemoryTypeUnregistered;
  attr->devicePointer = side > 0 ? (void *)ptr : nullptr;
  attr->hostPointer = (side == 1 || side == 3) ? (void *)ptr : nullptr;
  return cudaSuccess;
}
