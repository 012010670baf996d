// The runtime API beyond memory allocation: errors, the device and its properties,
// copies, streams and events. Work runs when it is asked for, so every stream is in order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace zsim {
size_t device_memory_in_use();
// Callers here take a negative result as freed memory and zero as memory that does not belong to
// the device; the copy and set checks below rest on these two cases.
int memory_side(const void *p);

namespace {
// Kept per thread, so one thread's failed call does not show up in another thread's
// cudaGetLastError.
thread_local cudaError_t last_error = cudaSuccess;
// Shared by all threads. Once set_sticky puts an error here, copies, sets and synchronizing calls
// return it until cudaDeviceReset clears it.
std::atomic<cudaError_t> sticky{cudaSuccess};
// Stays 0 in practice, because cudaSetDevice refuses every other ordinal before storing.
int current_device = 0;

struct ErrorText {
  cudaError_t code;
  const char *name;
  const char *text;
};
// error_text searches this table from the top, so a code needs a row here to get its own name and
// text; without one, the lookups below fall back to a generic string.
const ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorProfilerDisabled, "cudaErrorProfilerDisabled", "profiler disabled while using external profiling tool"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit", "unsupported limit"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorStartupFailure, "cudaErrorStartupFailure", "unspecified driver error"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice", "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorPeerAccessAlreadyEnabled, "cudaErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
    {cudaErrorPeerAccessNotEnabled, "cudaErrorPeerAccessNotEnabled", "peer access has not been enabled"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered", "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered", "pointer does not correspond to a registered memory region"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Gives nullptr for a code that has no row, so callers must test the result before reading it.
const ErrorText *error_text(cudaError_t e) {
  for (const auto &t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

// Uses the steady clock so that a change of the wall clock cannot disturb a measured interval. Its
// starting point is arbitrary: a single value means nothing, and just the difference of two is
// useful.
double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// What lies behind a stream handle. It holds no queue, since work is done inside the call that
// asks for it; the fields exist to be given back by the getters.
struct Stream {
  unsigned flags;
  int priority;
};
// The time in ms has a meaning once recorded is true. Recording again overwrites it, so an event
// keeps its latest time.
struct Event {
  double ms;
  bool recorded;
  unsigned flags;
};

namespace {
std::atomic<bool> host_memory{false};
}
// Turns the switch on for the whole process; nothing here turns it off again. From then on
// check_copy and cudaMemset accept host memory where device memory is normally required.
bool allow_host_memory() {
  host_memory = true;
  return true;
}
// Relaxed order is enough because the flag stands alone: no other data is published through it.
bool host_memory_allowed() { return host_memory.load(std::memory_order_relaxed); }

cudaError_t sticky_error() { return sticky.load(std::memory_order_relaxed); }
// The exchange succeeds only while no sticky error is held, so the first one wins. If
// cudaErrorAssert is held and cudaErrorIllegalAddress arrives, the sticky value stays
// cudaErrorAssert, while this thread's last_error becomes cudaErrorIllegalAddress.
void set_sticky(cudaError_t e) {
  cudaError_t none = cudaSuccess;
  sticky.compare_exchange_strong(none, e);
  last_error = e;
}
// Hands its argument back so that a caller can record and return in one statement. Success does
// not erase an earlier error, and the sticky error is left alone.
cudaError_t record_error(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

// Raw ticks in the steady clock's own unit, so they are fit for differences and not for telling
// the time of day.
unsigned long long clock_ticks() {
  return (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count();
}

// Shared by both directions of symbol copies: to_symbol decides which side is written, and kind is
// merely checked to be a known value. The offset applies to the symbol's side. With a symbol of 16
// bytes and an offset of 8, a count of 8 just fits and a count of 9 is refused.
cudaError_t symbol_copy(void *symbol, size_t symbol_size, void *other, size_t count, size_t offset,
                        cudaMemcpyKind kind, bool to_symbol) {
  flush_device_output();
  if (cudaError_t e = sticky_error()) return e;
  if (offset + count > symbol_size) return record_error(cudaErrorInvalidValue);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record_error(cudaErrorInvalidMemcpyDirection);
  // Works through its lifetime alone, so it has to be a named object that lasts until the memmove
  // below is done.
  DeviceMemoryOpen open;
  if (to_symbol)
    memmove(static_cast<char *>(symbol) + offset, other, count);
  else
    memmove(other, static_cast<char *>(symbol) + offset, count);
  return cudaSuccess;
}

}  // namespace zsim

using namespace zsim;

cudaError_t cudaGetLastError() {
  cudaError_t e = last_error;
  // Reading clears the thread's error back to the sticky one rather than to success. An ordinary
  // error is thus reported once, while a sticky error comes back on each call until the device is
  // reset.
  last_error = sticky_error();
  return e;
}
// Unlike cudaGetLastError, this leaves the error in place for the next reader.
cudaError_t cudaPeekAtLastError() { return last_error; }
const char *cudaGetErrorString(cudaError_t e) {
  const ErrorText *t = error_text(e);
  return t ? t->text : "unrecognized error code";
}
const char *cudaGetErrorName(cudaError_t e) {
  const ErrorText *t = error_text(e);
  return t ? t->name : "cudaErrorUnknown";
}

cudaError_t cudaGetDeviceCount(int *count) {
  if (count == nullptr) return record_error(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}
cudaError_t cudaSetDevice(int device) {
  if (device != 0) return record_error(cudaErrorInvalidDevice);
  current_device = device;
  // The ordinal is accepted even after a sticky error, but the caller is still told of that error.
  return sticky_error();
}
cudaError_t cudaGetDevice(int *device) {
  if (device == nullptr) return record_error(cudaErrorInvalidValue);
  *device = current_device;
  return cudaSuccess;
}
// The wanted properties are ignored, as there is one device to choose from.
cudaError_t cudaChooseDevice(int *device, const cudaDeviceProp *) {
  *device = 0;
  return cudaSuccess;
}
// The flags are not kept, which is why cudaGetDeviceFlags answers 0 whatever was set.
cudaError_t cudaSetDeviceFlags(unsigned) { return sticky_error(); }
cudaError_t cudaGetDeviceFlags(unsigned *flags) {
  *flags = 0;
  return cudaSuccess;
}

// Mixes values of the current GPU model with constants that are the same for every model.
// cudaDeviceGetAttribute reads its answers from here, so a change to a field can also change what
// that call reports.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *p, int device) {
  if (p == nullptr) return record_error(cudaErrorInvalidValue);
  if (device != 0) return record_error(cudaErrorInvalidDevice);
  const GpuModel &m = current_model();
  // Clears the structure first so that a field not assigned below reads as zero instead of holding
  // the caller's old bytes.
  memset(p, 0, sizeof *p);
  // Cuts a long name to the size of the field and still ends it with a null byte.
  snprintf(p->name, sizeof p->name, "%s", m.name);
  p->totalGlobalMem = m.global_memory;
  p->sharedMemPerBlock = m.shared_per_block;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->memPitch = 2147483647;
  p->maxThreadsPerBlock = 1024;
  // Limits for each dimension on its own; the product of the three must also stay within
  // maxThreadsPerBlock.
  p->maxThreadsDim[0] = 1024, p->maxThreadsDim[1] = 1024, p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = 2147483647, p->maxGridSize[1] = 65535, p->maxGridSize[2] = 65535;
  p->clockRate = m.clock_khz;
  p->totalConstMem = 65536;
  p->major = m.major;
  p->minor = m.minor;
  p->textureAlignment = 512;
  p->texturePitchAlignment = 32;
  p->deviceOverlap = 1;
  p->multiProcessorCount = m.multiprocessors;
  p->canMapHostMemory = 1;
  p->maxTexture1D = 131072;
  p->maxTexture2D[0] = 131072, p->maxTexture2D[1] = 65536;
  p->maxTexture3D[0] = p->maxTexture3D[1] = p->maxTexture3D[2] = 16384;
  p->concurrentKernels = 1;
  p->pciBusID = 1;
  p->asyncEngineCount = 2;
  p->unifiedAddressing = 1;
  p->memoryClockRate = m.memory_clock_khz;
  p->memoryBusWidth = m.memory_bus_bits;
  p->l2CacheSize = m.l2_bytes;
  // Three quarters of the L2 cache from major version 8 on, and none before: an L2 of 40 MB gives
  // 30 MB.
  p->persistingL2CacheMaxSize = m.major >= 8 ? m.l2_bytes * 3 / 4 : 0;
  p->maxThreadsPerMultiProcessor = m.threads_per_multiprocessor;
  p->streamPrioritiesSupported = 1;
  p->globalL1CacheSupported = 1;
  p->localL1CacheSupported = 1;
  p->sharedMemPerMultiprocessor = m.shared_per_multiprocessor;
  p->regsPerMultiprocessor = m.registers_per_multiprocessor;
  p->managedMemory = 1;
  // Just version 7.0 gets the ratio 2; 7.5, for instance, gets 32 like the rest.
  p->singleToDoublePrecisionPerfRatio = m.major == 7 && m.minor == 0 ? 2 : 32;
  p->concurrentManagedAccess = 1;
  // The comparison is stored as 1 or 0.
  p->computePreemptionSupported = m.major >= 6;
  p->cooperativeLaunch = 1;
  p->sharedMemPerBlockOptin = m.shared_per_block_optin;
  p->maxBlocksPerMultiProcessor = m.blocks_per_multiprocessor;
  p->accessPolicyMaxWindowSize = m.major >= 8 ? 134213632 : 0;
  p->reservedSharedMemPerBlock = m.major >= 8 ? 1024 : 0;
  p->maxTexture1DLinear = 1 << 27;
  p->maxSurface1D = 32768;
  p->surfaceAlignment = 512;
  p->hostNativeAtomicSupported = 0;
  p->memoryPoolsSupported = 1;
  p->unifiedFunctionPointers = 1;
  p->hostRegisterSupported = 1;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record_error(cudaErrorInvalidValue);
  cudaDeviceProp p;
  // A bad ordinal is detected and recorded inside this call, so its error is returned without
  // being recorded again.
  if (cudaError_t e = cudaGetDeviceProperties(&p, device)) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    // The attribute interface deals in int, so the size_t properties are narrowed here and in the
    // similar cases below.
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = (int)p.sharedMemPerBlock; break;
    case cudaDevAttrTotalConstantMemory: *value = (int)p.totalConstMem; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxPitch: *value = (int)p.memPitch; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
    case cudaDevAttrClockRate: *value = p.clockRate; break;
    case cudaDevAttrTextureAlignment: *value = (int)p.textureAlignment; break;
    case cudaDevAttrGpuOverlap: *value = 1; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrCanMapHostMemory: *value = 1; break;
    case cudaDevAttrConcurrentKernels: *value = 1; break;
    case cudaDevAttrPciBusId: *value = p.pciBusID; break;
    case cudaDevAttrMemoryClockRate: *value = p.memoryClockRate; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: *value = 1; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrStreamPrioritiesSupported: *value = 1; break;
    case cudaDevAttrGlobalL1CacheSupported: case cudaDevAttrLocalL1CacheSupported: *value = 1; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = (int)p.sharedMemPerMultiprocessor; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
    case cudaDevAttrManagedMemory: case cudaDevAttrConcurrentManagedAccess: *value = 1; break;
    case cudaDevAttrComputePreemptionSupported: *value = p.computePreemptionSupported; break;
    case cudaDevAttrCooperativeLaunch: *value = 1; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = (int)p.sharedMemPerBlockOptin; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
    // An attribute without a case of its own reads as 0 and still counts as success, so a caller
    // cannot tell it from a true zero.
    default: *value = 0; break;
  }
  return cudaSuccess;
}

// There is no pending work to wait for: what is left is to bring out the device's output and
// report whether an earlier launch or access left a sticky error.
cudaError_t cudaDeviceSynchronize() {
  flush_device_output();
  return sticky_error();
}
cudaError_t cudaThreadSynchronize() { return cudaDeviceSynchronize(); }
// Just the shared error is cleared. The limits, the cache setting and each thread's last_error
// keep their values, so a thread can still read the error it saw before the reset.
cudaError_t cudaDeviceReset() {
  flush_device_output();
  // A reset gives a fresh context: the errors of the old one are gone.
  sticky.store(cudaSuccess);
  return cudaSuccess;
}
cudaError_t cudaThreadExit() { return cudaDeviceReset(); }
namespace {
// The limits a program sets are kept and given back, as a GPU's context keeps them; they do
// not bound anything here (a thread's stack is the fiber's, the heap is the host's).
std::mutex limits_mutex;
// Indexed directly by the cudaLimit value. A further limit needs a slot here and a wider range
// check in both the setter and the getter.
size_t limits[7] = {1024, 1 << 20, 8 << 20, 2, 2048, 64, 0};
}  // namespace
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  // Must come before the store, since the limit is used as an array index.
  if (limit < cudaLimitStackSize || limit > cudaLimitPersistingL2CacheSize) return record_error(cudaErrorUnsupportedLimit);
  std::lock_guard<std::mutex> lock(limits_mutex);
  limits[limit] = value;
  // The value has been stored by now even if this returns a sticky error.
  return sticky_error();
}
cudaError_t cudaDeviceGetLimit(size_t *value, cudaLimit limit) {
  if (value == nullptr) return record_error(cudaErrorInvalidValue);
  if (limit < cudaLimitStackSize || limit > cudaLimitPersistingL2CacheSize) return record_error(cudaErrorUnsupportedLimit);
  std::lock_guard<std::mutex> lock(limits_mutex);
  *value = limits[limit];
  return cudaSuccess;
}
namespace {
std::atomic<int> cache_config{cudaFuncCachePreferNone};  // kept, without effect
}
// The range check here is what lets cudaDeviceGetCacheConfig cast the stored int back to the
// enumeration.
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache c) {
  if (c < cudaFuncCachePreferNone || c > cudaFuncCachePreferEqual) return record_error(cudaErrorInvalidValue);
  cache_config = c;
  return sticky_error();
}
cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache *c) {
  if (c == nullptr) return record_error(cudaErrorInvalidValue);
  *c = (cudaFuncCache)cache_config.load();
  return cudaSuccess;
}
cudaError_t cudaDeviceSetSharedMemConfig(cudaSharedMemConfig) { return sticky_error(); }
// The names from before CUDA 4, still in older textbooks.
cudaError_t cudaThreadSetLimit(cudaLimit limit, size_t value) { return cudaDeviceSetLimit(limit, value); }
cudaError_t cudaThreadGetLimit(size_t *value, cudaLimit limit) { return cudaDeviceGetLimit(value, limit); }
cudaError_t cudaThreadSetCacheConfig(cudaFuncCache c) { return cudaDeviceSetCacheConfig(c); }
cudaError_t cudaThreadGetCacheConfig(cudaFuncCache *c) { return cudaDeviceGetCacheConfig(c); }
// A smaller number means a higher priority, so the greatest is -5. These bounds must agree with
// the clamp in cudaStreamCreateWithPriority. Either pointer may be null when the caller wants just
// the other value.
cudaError_t cudaDeviceGetStreamPriorityRange(int *least, int *greatest) {
  if (least) *least = 0;
  if (greatest) *greatest = -5;
  return cudaSuccess;
}
cudaError_t cudaDeviceCanAccessPeer(int *can, int, int) {
  *can = 0;
  return cudaSuccess;
}
// With a single device there is no other one to name, so the request fails whatever the ordinal
// is.
cudaError_t cudaDeviceEnablePeerAccess(int, unsigned) { return record_error(cudaErrorInvalidDevice); }
cudaError_t cudaDeviceDisablePeerAccess(int peer) {
  // Device 0 exists but can never have been enabled as a peer; any other ordinal does not exist at
  // all. The two mistakes get different errors.
  return record_error(peer == 0 ? cudaErrorPeerAccessNotEnabled : cudaErrorInvalidDevice);
}
cudaError_t cudaDeviceGetByPCIBusId(int *device, const char *id) {
  if (device == nullptr || id == nullptr) return record_error(cudaErrorInvalidValue);
  // The one device's identifier, with or without its domain.
  if (strcmp(id, "0000:01:00.0") != 0 && strcmp(id, "01:00.0") != 0) return record_error(cudaErrorInvalidDevice);
  *device = 0;
  return cudaSuccess;
}
cudaError_t cudaDeviceGetPCIBusId(char *id, int len, int device) {
  if (device != 0) return record_error(cudaErrorInvalidDevice);
  // The result is cut to len bytes including the final null: a len of 8 gives "0000:01". The full
  // string is one of the two forms that cudaDeviceGetByPCIBusId accepts.
  snprintf(id, (size_t)len, "0000:01:00.0");
  return cudaSuccess;
}
cudaError_t cudaRuntimeGetVersion(int *v) {
  *v = CUDART_VERSION;
  return cudaSuccess;
}
cudaError_t cudaDriverGetVersion(int *v) {
  *v = CUDART_VERSION;
  return cudaSuccess;
}
// Free memory is the model's total less what is in use now: with 8 GB in the model and 3 GB in
// use, 5 GB is reported. Either pointer may be null.
cudaError_t cudaMemGetInfo(size_t *free, size_t *total) {
  size_t t = current_model().global_memory;
  size_t used = device_memory_in_use();
  if (total) *total = t;
  if (free) *free = t - used;
  return sticky_error();
}

namespace {
// A copy's direction must match the memory it names, as the GPU's runtime checks.
cudaError_t check_copy(void *dst, const void *src, cudaMemcpyKind kind) {
  // Comes first because the tests below assume that kind is one of the known values.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  int d = memory_side(dst), s = memory_side(src);
  if (d < 0 || s < 0) return cudaErrorInvalidValue;  // freed memory
  // Placed after the test for freed memory, so the switch loosens the rule about sides but does
  // not let a freed pointer through.
  if (host_memory_allowed()) return cudaSuccess;
  // Just a claim that a side is the device gets enforced. cudaMemcpyHostToHost and
  // cudaMemcpyDefault leave both flags false and pass with any memory that is not freed. Under
  // cudaMemcpyHostToDevice a host destination is refused, while a device source passes.
  bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (dst_device && d == 0) return cudaErrorInvalidValue;
  if (src_device && s == 0) return cudaErrorInvalidValue;
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  flush_device_output();
  // Tested before the arguments, so after a sticky error even a copy of zero bytes fails.
  if (cudaError_t e = sticky_error()) return e;
  // An empty copy succeeds before the pointers are looked at, so null pointers and any kind are
  // accepted with it.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t e = check_copy(dst, src, kind)) return record_error(e);
  DeviceMemoryOpen open;
  // Unlike memcpy, this is defined for overlapping ranges, which can occur when both pointers lie
  // in one allocation.
  memmove(dst, src, count);
  return cudaSuccess;
}
// The copy is complete on return whatever the stream, so the caller may reuse the source at once.
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy(dst, src, count, kind);
}
cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
  flush_device_output();
  if (cudaError_t e = sticky_error()) return e;
  // Precedes the test for an empty copy, so a width beyond either pitch is an error even when
  // height is 0.
  if (width > dpitch || width > spitch) return record_error(cudaErrorInvalidPitchValue);
  if (height == 0 || width == 0) return cudaSuccess;
  if (cudaError_t e = check_copy(dst, src, kind)) return record_error(e);
  DeviceMemoryOpen open;
  // Each side advances by its own pitch. With a width of 12, a dpitch of 16 and a spitch of 12,
  // row 2 goes from byte 24 to byte 32, and the 4 padding bytes after each destination row keep
  // their contents.
  for (size_t r = 0; r < height; ++r)
    memmove(static_cast<char *>(dst) + r * dpitch, static_cast<const char *>(src) + r * spitch, width);
  return cudaSuccess;
}
cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}
// The device numbers are not used. The fixed kind means that both pointers must be device memory
// unless host memory has been allowed.
cudaError_t cudaMemcpyPeer(void *dst, int, const void *src, int, size_t count) {
  return cudaMemcpy(dst, src, count, cudaMemcpyDeviceToDevice);
}
cudaError_t cudaMemcpyPeerAsync(void *dst, int dst_device, const void *src, int src_device, size_t count, cudaStream_t) {
  return cudaMemcpyPeer(dst, dst_device, src, src_device, count);
}
cudaError_t cudaMemset(void *ptr, int value, size_t count) {
  if (cudaError_t e = sticky_error()) return e;
  if (count == 0) return cudaSuccess;
  int side = memory_side(ptr);
  // A freed pointer is refused in every case, a host pointer just while host memory is not
  // allowed.
  if (side < 0 || (side == 0 && !host_memory_allowed())) return record_error(cudaErrorInvalidValue);
  DeviceMemoryOpen open;
  // As with any memset, the low byte of value alone is used: 0x101 fills the range with 0x01.
  memset(ptr, value, count);
  return cudaSuccess;
}
cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t) { return cudaMemset(ptr, value, count); }
cudaError_t cudaMemset2D(void *ptr, size_t pitch, int value, size_t width, size_t height) {
  if (cudaError_t e = sticky_error()) return e;
  if (width > pitch) return record_error(cudaErrorInvalidPitchValue);
  DeviceMemoryOpen open;
  // The bytes between width and pitch are left alone: a width of 12 with a pitch of 16 skips 4
  // bytes after each row.
  for (size_t r = 0; r < height; ++r) memset(static_cast<char *>(ptr) + r * pitch, value, width);
  return cudaSuccess;
}
cudaError_t cudaMemset2DAsync(void *ptr, size_t pitch, int value, size_t width, size_t height, cudaStream_t) {
  return cudaMemset2D(ptr, pitch, value, width, height);
}
// Arrays (cudaMallocArray) are refused by the compiler driver: only pitched pointers here.
cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms *p) {
  flush_device_output();
  // The null test has to stand first, as the other two read through p.
  if (p == nullptr || p->srcArray != nullptr || p->dstArray != nullptr) return record_error(cudaErrorInvalidValue);
  const cudaPitchedPtr &s = p->srcPtr, &d = p->dstPtr;
  const cudaExtent &e = p->extent;
  if (cudaError_t err = sticky_error()) return err;
  if (e.width > s.pitch || e.width > d.pitch) return record_error(cudaErrorInvalidPitchValue);
  // An empty box succeeds before the pointers are checked, but after the sticky error and the
  // pitches.
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  if (cudaError_t err = check_copy(d.ptr, s.ptr, p->kind)) return record_error(err);
  DeviceMemoryOpen open;
  for (size_t z = 0; z < e.depth; ++z)
    for (size_t y = 0; y < e.height; ++y) {
      // A slice is ysize rows and a row is pitch bytes, while x counts bytes. With a pitch of 64,
      // a ysize of 10 and a position of x 4, y 1, z 1, the first row starts at (1 * 10 + 1) * 64 +
      // 4 = 708.
      const char *from = static_cast<const char *>(s.ptr) + ((p->srcPos.z + z) * s.ysize + p->srcPos.y + y) * s.pitch + p->srcPos.x;
      char *to = static_cast<char *>(d.ptr) + ((p->dstPos.z + z) * d.ysize + p->dstPos.y + y) * d.pitch + p->dstPos.x;
      // Copies one row at a time because the two sides may differ in pitch, in ysize and in
      // position.
      memmove(to, from, e.width);
    }
  return cudaSuccess;
}
cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms *p, cudaStream_t) { return cudaMemcpy3D(p); }
cudaError_t cudaMemset3D(cudaPitchedPtr p, int value, cudaExtent e) {
  if (cudaError_t err = sticky_error()) return err;
  if (e.width > p.pitch) return record_error(cudaErrorInvalidPitchValue);
  DeviceMemoryOpen open;
  // Slices are ysize rows apart, not e.height. With a pitch of 64, a ysize of 10 and a height of
  // 4, the second slice starts at byte 640, and the 6 rows before it are not written.
  for (size_t z = 0; z < e.depth; ++z)
    for (size_t y = 0; y < e.height; ++y)
      memset(static_cast<char *>(p.ptr) + (z * p.ysize + y) * p.pitch, value, e.width);
  return cudaSuccess;
}
// Prefetching and advice are hints about where memory should live; they change nothing here, and
// neither the range nor the device is checked.
cudaError_t cudaMemPrefetchAsync(const void *, size_t, int, cudaStream_t) { return sticky_error(); }
cudaError_t cudaMemAdvise(const void *, size_t, cudaMemoryAdvise, int) { return sticky_error(); }
// Managed memory is open to the host and every stream at once here: attaching changes nothing.
cudaError_t cudaStreamAttachMemAsync(cudaStream_t, void *, size_t, unsigned) { return sticky_error(); }

cudaError_t cudaStreamCreate(cudaStream_t *s) { return cudaStreamCreateWithFlags(s, 0); }
// The handle points to an object on the heap that belongs to the caller until cudaStreamDestroy.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *s, unsigned flags) {
  if (s == nullptr) return record_error(cudaErrorInvalidValue);
  *s = new Stream{flags, 0};
  return sticky_error();
}
// Creation starts at priority 0, which is then replaced. A priority of -9 becomes -5, 3 becomes 0
// and -2 is kept.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t *s, unsigned flags, int priority) {
  if (cudaError_t e = cudaStreamCreateWithFlags(s, flags)) return e;
  // Priorities outside the range the device gives are clamped to it, as a GPU does.
  (*s)->priority = std::min(0, std::max(-5, priority));
  return cudaSuccess;
}
namespace {
// These handles stand for built-in streams and do not point to a Stream, so they must be
// recognized before a field is read. The getters report 0 for them.
bool builtin_stream(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread; }
}  // namespace
cudaError_t cudaStreamGetFlags(cudaStream_t s, unsigned *flags) {
  if (flags == nullptr) return record_error(cudaErrorInvalidValue);
  *flags = builtin_stream(s) ? 0 : s->flags;
  return sticky_error();
}
cudaError_t cudaStreamGetPriority(cudaStream_t s, int *priority) {
  if (priority == nullptr) return record_error(cudaErrorInvalidValue);
  *priority = builtin_stream(s) ? 0 : s->priority;
  return sticky_error();
}
cudaError_t cudaStreamDestroy(cudaStream_t s) {
  // The built-in handles did not come from new and so must not reach the delete below.
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return record_error(cudaErrorInvalidResourceHandle);
  delete s;
  return sticky_error();
}
// The handle is not read: every stream is as finished as any other, so this amounts to
// cudaDeviceSynchronize.
cudaError_t cudaStreamSynchronize(cudaStream_t) {
  flush_device_output();
  return sticky_error();
}
// Does not answer cudaErrorNotReady for pending work, because a stream has none between calls.
cudaError_t cudaStreamQuery(cudaStream_t) { return sticky_error(); }
// What the event would wait for has already run, so there is nothing to hold back.
cudaError_t cudaStreamWaitEvent(cudaStream_t, cudaEvent_t, unsigned) { return sticky_error(); }
cudaError_t cudaStreamAddCallback(cudaStream_t s, cudaStreamCallback_t cb, void *data, unsigned) {
  if (cb == nullptr) return record_error(cudaErrorInvalidValue);
  // Runs on the caller's thread before this function returns. The callback is called even after a
  // sticky error and receives it as its status.
  cb(s, sticky_error(), data);
  // Read afresh, since the callback may itself have run work that set the error.
  return sticky_error();
}
cudaError_t cudaLaunchHostFunc(cudaStream_t, cudaHostFn_t fn, void *data) {
  if (fn == nullptr) return record_error(cudaErrorInvalidValue);
  // Unlike a stream callback, a host function has no status argument, and it is not run at all
  // once a sticky error is held.
  if (cudaError_t e = sticky_error()) return e;
  fn(data);
  return cudaSuccess;
}
cudaError_t cudaEventCreate(cudaEvent_t *e) { return cudaEventCreateWithFlags(e, 0); }
// Starts unrecorded, so cudaEventElapsedTime refuses the event until it has been recorded. The
// caller owns it until cudaEventDestroy.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *e, unsigned flags) {
  if (e == nullptr) return record_error(cudaErrorInvalidValue);
  *e = new Event{0, false, flags};
  return sticky_error();
}
cudaError_t cudaEventDestroy(cudaEvent_t e) {
  if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  delete e;
  return sticky_error();
}
cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t) {
  if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // Work asked for earlier has already run, so the present moment is when the stream reaches the
  // event.
  e->ms = now_ms();
  e->recorded = true;
  return sticky_error();
}
cudaError_t cudaEventRecordWithFlags(cudaEvent_t e, cudaStream_t stream, unsigned) { return cudaEventRecord(e, stream); }
cudaError_t cudaEventSynchronize(cudaEvent_t e) {
  flush_device_output();
  if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  return sticky_error();
}
// An event that was not recorded is not reported as pending either: the answer depends on the
// sticky error alone.
cudaError_t cudaEventQuery(cudaEvent_t e) {
  if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  return sticky_error();
}
// The subtraction is done in double and narrowed afterwards. Times since the clock's start can be
// so large that float steps exceed a millisecond: near 100,000,000 ms neighbouring floats are 8
// apart. The result is negative if end was recorded before start.
cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr || start == nullptr || end == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // An event made without timing has no time to give.
  if ((start->flags | end->flags) & cudaEventDisableTiming) return record_error(cudaErrorInvalidResourceHandle);
  if (!start->recorded || !end->recorded) return record_error(cudaErrorInvalidResourceHandle);
  *ms = (float)(end->ms - start->ms);
  return sticky_error();
}
namespace zsim {
// There is one pool for the one device. It keeps attributes and hands out no memory itself.
struct MemPool {
  std::mutex mutex;
  // Indexed directly by the cudaMemPoolAttr value, so the array must reach as far as
  // cudaMemPoolAttrUsedMemHigh, the upper bound that the setter and getter check.
  unsigned long long attributes[9] = {1, 1, 1, 0, 0, 0, 0, 0, 0};
};
namespace {
MemPool &default_pool() {
  // Built once on first use and deliberately not destroyed, so the handle stays valid even for
  // calls made while the program is shutting down.
  static MemPool &pool = *new MemPool;
  return pool;
}
}  // namespace
}  // namespace zsim
cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t *pool, int device) {
  if (pool == nullptr) return record_error(cudaErrorInvalidValue);
  if (device != 0) return record_error(cudaErrorInvalidDevice);
  *pool = &default_pool();
  return cudaSuccess;
}
// The current pool and the default pool are the same, because cudaDeviceSetMemPool accepts no
// other.
cudaError_t cudaDeviceGetMemPool(cudaMemPool_t *pool, int device) { return cudaDeviceGetDefaultMemPool(pool, device); }
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t pool) {
  if (device != 0) return record_error(cudaErrorInvalidDevice);
  return pool == &default_pool() ? cudaSuccess : record_error(cudaErrorInvalidValue);
}
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void *value) {
  if (pool == nullptr || value == nullptr || attr < cudaMemPoolReuseFollowEventDependencies || attr > cudaMemPoolAttrUsedMemHigh)
    return record_error(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(pool->mutex);
  // The attribute decides what value points to: an int for the reuse switches, an unsigned long
  // long for the others. A switch is stored as 0 or 1, so setting 5 reads back as 1.
  if (attr <= cudaMemPoolReuseAllowInternalDependencies) pool->attributes[attr] = *static_cast<int *>(value) != 0;
  else pool->attributes[attr] = *static_cast<unsigned long long *>(value);
  return cudaSuccess;
}
cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void *value) {
  if (pool == nullptr || value == nullptr || attr < cudaMemPoolReuseFollowEventDependencies || attr > cudaMemPoolAttrUsedMemHigh)
    return record_error(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(pool->mutex);
  // The types match those in the setter. The reuse switches and the release threshold are read
  // back as stored; each remaining attribute answers with the memory in use at this moment,
  // whatever was set for it.
  if (attr <= cudaMemPoolReuseAllowInternalDependencies) {
    *static_cast<int *>(value) = (int)pool->attributes[attr];
  } else if (attr == cudaMemPoolAttrReleaseThreshold) {
    *static_cast<unsigned long long *>(value) = pool->attributes[attr];
  } else {
    *static_cast<unsigned long long *>(value) = device_memory_in_use();
  }
  return cudaSuccess;
}
// The size to keep is ignored; just the handle is checked.
cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, size_t) { return pool ? cudaSuccess : record_error(cudaErrorInvalidValue); }
// The pool has to be given but does not affect the allocation, which goes the ordinary way of
// cudaMallocAsync.
cudaError_t cudaMallocFromPoolAsync(void **ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
  if (pool == nullptr) return record_error(cudaErrorInvalidValue);
  return cudaMallocAsync(ptr, size, stream);
}

cudaError_t cudaProfilerStart() { return cudaSuccess; }
cudaError_t cudaProfilerStop() { return cudaSuccess; }

namespace {
// The largest opt-in of any kernel: launches are not told apart by kernel here.
std::atomic<size_t> opted_in_shared{0};
}  // namespace
// An opt-in can raise the model's normal limit but not lower it: with a limit of 49152, an opt-in
// of 65536 allows 65536, while one of 16384 still allows 49152.
size_t zsim::dynamic_shared_allowed(const GpuModel &m) { return std::max(m.shared_per_block, opted_in_shared.load()); }
cudaError_t zsim_func_set_attribute(cudaFuncAttribute attr, int value) {
  const GpuModel &m = current_model();
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    if (value < 0 || (size_t)value > m.shared_per_block_optin) return record_error(cudaErrorInvalidValue);
    size_t seen = opted_in_shared.load();
    // Keeps the maximum without a lock. A failed exchange reloads seen, so the loop ends when this
    // value is stored or another thread has stored one at least as large.
    while ((size_t)value > seen && !opted_in_shared.compare_exchange_weak(seen, (size_t)value)) {}
  } else if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
    // The percentage, or -1 for no preference, is checked but not kept; zsim_func_attributes
    // reports -1 regardless.
    if (value < -1 || value > 100) return record_error(cudaErrorInvalidValue);
  } else {
    return record_error(cudaErrorInvalidValue);
  }
  return sticky_error();
}

cudaError_t zsim_func_attributes(cudaFuncAttributes *a) {
  if (a == nullptr) return record_error(cudaErrorInvalidValue);
  const GpuModel &m = current_model();
  memset(a, 0, sizeof *a);
  a->maxThreadsPerBlock = 1024;
  a->numRegs = 32;
  // Major and minor are packed in one number: version 8.6 gives 86.
  a->ptxVersion = a->binaryVersion = m.major * 10 + m.minor;
  // Reflects the opt-ins made so far by any kernel, so the answer can grow during a run.
  a->maxDynamicSharedSizeBytes = (int)dynamic_shared_allowed(m);
  a->preferredShmemCarveout = -1;
  return cudaSuccess;
}

namespace {
// Gives how many blocks fit on one multiprocessor at once, as the smallest of the limits on
// threads, registers, block count and shared memory. The occupancy helpers and the cooperative
// check all use it, so they agree with each other.
int blocks_per_sm(const GpuModel &m, int block_size, size_t shared) {
  if (block_size <= 0) return 0;
  // Blocks take up whole warps of 32 threads, so the size is rounded up: 33 threads count as 2
  // warps and use the room of 64.
  int warps = (block_size + 31) / 32;
  int by_threads = m.threads_per_multiprocessor / (warps * 32);
  // Reckons with 32 registers per thread, the same number that zsim_func_attributes reports. For a
  // block of 256 threads that is 8 * 32 * 32 = 8192 registers, so 65536 registers hold 8 blocks.
  int by_regs = m.registers_per_multiprocessor / (warps * 32 * 32);
  int n = std::min({by_threads, by_regs, m.blocks_per_multiprocessor});
  // Skipped for zero, which would divide by zero. With 65536 bytes on the multiprocessor, blocks
  // of 20000 bytes fit 3 times; a request above the whole amount gives 0.
  if (shared > 0) n = std::min(n, (int)(m.shared_per_multiprocessor / shared));
  return std::max(n, 0);
}
}  // namespace

namespace {
// Per thread, so the mark belongs to a launch by the same thread and not to one that another
// thread makes in between.
thread_local bool cooperative_next = false;
}
void zsim_cooperative_next() { cooperative_next = true; }
// Reads the mark and clears it, so that it applies to one launch and does not carry over to the
// next.
bool zsim::take_cooperative_next() {
  bool c = cooperative_next;
  cooperative_next = false;
  return c;
}

// A cooperative launch needs all its blocks resident at once, as many as the occupancy
// helpers give for the block size and dynamic shared memory on every multiprocessor.
cudaError_t zsim_cooperative_check(dim3 grid, dim3 block, size_t shared) {
  // Widened before multiplying, because the dimensions could overflow 32 bits: 65536 * 65536 would
  // wrap to 0. The block count below is formed in the same way.
  unsigned long long threads = (unsigned long long)block.x * block.y * block.z;
  if (threads == 0 || threads > 1024 || grid.x == 0 || grid.y == 0 || grid.z == 0)
    return cudaSuccess;  // the launch reports its configuration itself
  const GpuModel &m = current_model();
  // The cast cannot lose anything, as threads is between 1 and 1024 after the test above.
  int per = blocks_per_sm(m, (int)threads, shared);
  unsigned long long resident = (unsigned long long)per * m.multiprocessors;
  unsigned long long blocks = (unsigned long long)grid.x * grid.y * grid.z;
  // With 8 blocks on each of 80 multiprocessors, 640 blocks pass and 641 are refused. A per of 0
  // means that not even one block fits, and this check does not judge that case.
  if (blocks <= resident || per == 0) return cudaSuccess;
  // The environment variable silences the message alone; the error is returned either way.
  if (getenv("ZSIM_QUIET_LAUNCH") == nullptr)
    fprintf(stderr, "zsim: cooperative launch of %llu blocks of %llu threads not launched: at "
            "most %llu blocks (%d per multiprocessor on %d multiprocessors of the %s) can be "
            "resident at once\n", blocks, threads, resident, per, m.multiprocessors, m.name);
  return record_error(cudaErrorCooperativeLaunchTooLarge);
}

// A block size of zero or less gives 0 blocks and still counts as success.
cudaError_t zsim_occupancy_blocks(int *blocks, int block_size, size_t shared) {
  if (blocks == nullptr) return record_error(cudaErrorInvalidValue);
  *blocks = blocks_per_sm(current_model(), block_size, shared);
  return cudaSuccess;
}
// Tries block sizes in whole warps and picks the one that keeps the most threads resident on a
// multiprocessor; min_grid is then the number of blocks that fills the device. The callback gives
// the shared memory for a size and is asked again for the chosen one, so it should answer the same
// both times.
cudaError_t zsim_occupancy_block_size_variable(int *min_grid, int *block_size, size_t (*shared)(int, void *),
                                               void *context, int limit) {
  if (min_grid == nullptr || block_size == nullptr) return record_error(cudaErrorInvalidValue);
  const GpuModel &m = current_model();
  int best = 32, best_threads = 0;
  // A limit of zero or less means no limit of the caller's own. A limit of 100 leads to trying 32,
  // 64 and 96.
  int top = limit > 0 ? std::min(limit, 1024) : 1024;
  for (int size = 32; size <= top; size += 32) {
    int threads = blocks_per_sm(m, size, shared(size, context)) * size;
    // Equal results go to the larger block: if 8 blocks of 256 and 4 blocks of 512 both keep 2048
    // threads resident, 512 is taken.
    if (threads >= best_threads) best_threads = threads, best = size;
  }
  *block_size = best;
  *min_grid = blocks_per_sm(m, best, shared(best, context)) * m.multiprocessors;
  return cudaSuccess;
}
cudaError_t zsim_occupancy_block_size(int *min_grid, int *block_size, size_t shared, int limit) {
  // The lambda captures nothing, so that it can be passed as a plain function pointer; the fixed
  // size travels through the context instead. Pointing at the local parameter is fine because the
  // call is over before this function returns.
  return zsim_occupancy_block_size_variable(min_grid, block_size, [](int, void *c) { return *static_cast<size_t *>(c); },
                                            &shared, limit);
}
// The reverse question: how much shared memory each block may have if this many are to fit
// together. With 65536 bytes on the multiprocessor, 3 blocks get 21845 each, unless the model's
// opt-in limit for one block is lower.
cudaError_t zsim_available_shared(size_t *shared, int blocks, int block_size) {
  if (shared == nullptr || blocks <= 0 || block_size <= 0) return record_error(cudaErrorInvalidValue);
  const GpuModel &m = current_model();
  // Tested with no shared memory at all: if threads, registers or the block count already rule out
  // so many blocks, no amount of shared memory would do, and the answer is 0.
  if (blocks > blocks_per_sm(m, block_size, 0)) {
    *shared = 0;
    return cudaSuccess;
  }
  *shared = std::min<size_t>(m.shared_per_multiprocessor / (size_t)blocks, m.shared_per_block_optin);
  return cudaSuccess;
}
