// The CUDA runtime API as programs call it. Launches run at once, to the end: every stream
// is in order with the host, and events record the host's clock.
#pragma once
#ifdef __cplusplus
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
// Lets one declaration serve both languages: stream ZSIM_DEFAULT(0) reads as stream = 0 in C++ and
// as plain stream in C, where default arguments do not exist. A C caller therefore passes every
// argument.
#define ZSIM_DEFAULT(v) = v
#else
#define ZSIM_DEFAULT(v)
#endif

#include "types.h"

// Plain integer literals, because programs test them in #if lines.
#define CUDART_VERSION 12000
#define __CUDART_API_VERSION 12000

// The runtime's functions have C linkage: a C source may call them.
#ifdef __cplusplus
extern "C" {
#endif
// With C linkage a name can have only one signature among the declarations of this block. The
// typed overloads are templates, which cannot have C linkage, so they come after the block is
// closed.
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char *cudaGetErrorString(cudaError_t error);
const char *cudaGetErrorName(cudaError_t error);

cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int *device);
cudaError_t cudaChooseDevice(int *device, const cudaDeviceProp *prop);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceFlags(unsigned *flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device);
cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaThreadSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaThreadExit();
cudaError_t cudaThreadSetLimit(cudaLimit limit, size_t value);
cudaError_t cudaThreadGetLimit(size_t *value, cudaLimit limit);
cudaError_t cudaThreadSetCacheConfig(cudaFuncCache config);
cudaError_t cudaThreadGetCacheConfig(cudaFuncCache *config);
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
cudaError_t cudaDeviceGetLimit(size_t *value, cudaLimit limit);
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config);
cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache *config);
cudaError_t cudaDeviceSetSharedMemConfig(cudaSharedMemConfig config);
cudaError_t cudaDeviceGetStreamPriorityRange(int *least, int *greatest);
cudaError_t cudaDeviceCanAccessPeer(int *can, int device, int peer);
cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned flags);
cudaError_t cudaDeviceDisablePeerAccess(int peer);
cudaError_t cudaDeviceGetByPCIBusId(int *device, const char *id);
cudaError_t cudaDeviceGetPCIBusId(char *id, int len, int device);
cudaError_t cudaRuntimeGetVersion(int *version);
cudaError_t cudaDriverGetVersion(int *version);
cudaError_t cudaMemGetInfo(size_t *free, size_t *total);

cudaError_t cudaMalloc(void **ptr, size_t size);
cudaError_t cudaFree(void *ptr);
// The default flag is written again on the typed template further down; the two must be kept
// equal, or the result would depend on the pointer type the caller passes.
cudaError_t cudaMallocManaged(void **ptr, size_t size, unsigned flags ZSIM_DEFAULT(cudaMemAttachGlobal));
cudaError_t cudaMallocHost(void **ptr, size_t size);
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned flags);
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned flags);
cudaError_t cudaHostGetFlags(unsigned *flags, void *ptr);
cudaError_t cudaHostUnregister(void *ptr);
cudaError_t cudaHostGetDevicePointer(void **device, void *host, unsigned flags);
cudaError_t cudaMallocPitch(void **ptr, size_t *pitch, size_t width, size_t height);
cudaError_t cudaMalloc3D(cudaPitchedPtr *ptr, cudaExtent extent);
cudaError_t cudaMallocAsync(void **ptr, size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void *ptr, cudaStream_t stream);
// One memory pool, the device's: allocations from it are cudaMalloc's.
cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t *pool, int device);
cudaError_t cudaDeviceGetMemPool(cudaMemPool_t *pool, int device);
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t pool);
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void *value);
cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void *value);
cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, size_t keep);
cudaError_t cudaMallocFromPoolAsync(void **ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream);
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attr, const void *ptr);
// kind has no default here, so the caller names the direction, or passes cudaMemcpyDefault where
// the memory may be on either side, as the random number generators do.
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
// The stream parameter of the Async calls defaults to 0, the default stream, so C++ code may leave
// it out.
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemcpyPeer(void *dst, int dstDevice, const void *src, int srcDevice, size_t count);
cudaError_t cudaMemcpyPeerAsync(void *dst, int dstDevice, const void *src, int srcDevice, size_t count, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemset(void *ptr, int value, size_t count);
cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemset2D(void *ptr, size_t pitch, int value, size_t width, size_t height);
cudaError_t cudaMemset2DAsync(void *ptr, size_t pitch, int value, size_t width, size_t height, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms *p);
cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms *p, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemset3D(cudaPitchedPtr ptr, int value, cudaExtent extent);
cudaError_t cudaMemPrefetchAsync(const void *ptr, size_t count, int device, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaMemAdvise(const void *ptr, size_t count, cudaMemoryAdvise advice, int device);
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void *ptr, size_t length ZSIM_DEFAULT(0), unsigned flags ZSIM_DEFAULT(cudaMemAttachSingle));

cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned flags);
cudaError_t cudaStreamCreateWithPriority(cudaStream_t *stream, unsigned flags, int priority);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned *flags);
cudaError_t cudaStreamGetPriority(cudaStream_t stream, int *priority);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags ZSIM_DEFAULT(0));
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void *userData, unsigned flags);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void *userData);
cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream ZSIM_DEFAULT(0));
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream ZSIM_DEFAULT(0), unsigned flags ZSIM_DEFAULT(0));
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaProfilerStart();
cudaError_t cudaProfilerStop();
#ifdef __cplusplus
}  // extern "C"


namespace zsim {
// A launch's configuration as written between <<< and >>>.
struct LaunchConfig {
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
  // The defaults let a launch written with only a grid and a block build a configuration with no
  // dynamic shared memory on the default stream.
  LaunchConfig(dim3 g, dim3 b, size_t s = 0, cudaStream_t st = 0) : grid(g), block(b), shared(s), stream(st) {}
};
// A pointer argument, checked before the kernel runs.
struct PointerArg {
  const void *pointer;
  // Position in the kernel's whole parameter list, counting the arguments that are not pointers,
  // so that a message can name the right one.
  int index;
};
// The type-erased end of a launch: run is called with context and knows the real kernel and
// argument types. Both context and pointers lie on the stack of launch_kernel, so they must not be
// used after this returns.
cudaError_t launch(const char *name, const LaunchConfig &config, void (*run)(void *), void *context,
                   const PointerArg *pointers, int pointer_count);
// Serves both directions: other is the source when to_symbol is true and the destination when it
// is false. The symbol's size is passed separately because the void pointer no longer carries it.
cudaError_t symbol_copy(void *symbol, size_t symbol_size, void *other, size_t count, size_t offset, cudaMemcpyKind kind, bool to_symbol);
void note_symbol(const void *symbol, size_t size);
// Takes the error and gives back a status, so a caller can record and return in one statement.
cudaError_t record_error(cudaError_t error);
// Thrust's device vectors are host memory here (its serial back end): a program that uses it
// may hand that memory to kernels and copies as device memory.
bool allow_host_memory();
bool host_memory_allowed();

// Adds v to the list only if it is a data pointer; function pointers and other values leave n
// unchanged. The choice is made at compile time, as the cast would not compile for other types. A
// pointer inside a struct argument is not seen.
template <class T> inline void note_pointer(PointerArg *out, int &n, int index, const T &v) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    out[n++] = PointerArg{static_cast<const void *>(v), index};
  }
}

// The arguments are taken by value, as a kernel takes them: a constant of the enclosing
// function named in a lambda that does not capture it is then not odr-used, and a bit-field
// may be passed.
template <class F, class... A>
cudaError_t launch_kernel(const char *name, const LaunchConfig &config, F &&f, A... a) {
  // The tuple owns the arguments for the whole launch. The decayed types turn references into
  // values, so the kernel works on copies and not on the caller's variables.
  std::tuple<std::decay_t<A>...> args(std::move(a)...);
  // Carries the kernel and its arguments through the single void pointer that launch hands back to
  // run.
  struct Context {
    // For an lvalue, F is deduced as a reference, and a pointer to a reference is not allowed, so
    // the reference is stripped.
    std::remove_reference_t<F> *f;
    std::tuple<std::decay_t<A>...> *args;
  } context{&f, &args};
  // One element more than the arguments, because a kernel without parameters would otherwise ask
  // for an array of size zero.
  PointerArg pointers[sizeof...(A) + 1];
  int n = 0;
  std::apply([&](const auto &...v) {
    // The comma fold runs from left to right, so index follows the parameter order and grows for
    // each argument, pointer or not. For (float *a, int n, float *b) the list holds a with index 0
    // and b with index 2, and the count is 2.
    int index = 0;
    (note_pointer(pointers, n, index++, v), ...);
  }, args);
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // launch takes; all it needs comes in through p.
  return launch(name, config, [](void *p) {
    auto *c = static_cast<Context *>(p);
    // The tuple is passed as an lvalue, so its elements are not moved from and run can be called
    // many times. A by-value parameter gets a fresh copy on each call.
    std::apply(*c->f, *c->args);
  }, &context, pointers, n);
}

// Rebuilds a typed call from an array of addresses. args[i] must point to a value of the kernel's
// i-th parameter type: for void(float *, int), args[0] is read as a float ** and args[1] as an int
// *. The types are not checked, so a wrong one reads the wrong bytes.
template <class... P, std::size_t... I>
cudaError_t launch_with_array(void (*f)(P...), const LaunchConfig &config, void **args, std::index_sequence<I...>) {
  return launch_kernel("kernel", config, f, *static_cast<std::decay_t<P> *>(args[I])...);
}
}  // namespace zsim

// P is deduced from the kernel's own signature, and the index sequence pairs each parameter type
// with its slot in args. The array needs one entry for each parameter, in order.
template <class... P>
cudaError_t cudaLaunchKernel(void (*f)(P...), dim3 grid, dim3 block, void **args, size_t shared = 0, cudaStream_t stream = 0) {
  return zsim::launch_with_array(f, zsim::LaunchConfig(grid, block, shared, stream), args, std::index_sequence_for<P...>{});
}
// Tells whether the grid, block and shared size can be launched cooperatively; anything but
// success stops the launch.
cudaError_t zsim_cooperative_check(dim3 grid, dim3 block, size_t shared);
void zsim_cooperative_next();  // the next launch of this thread is cooperative
template <class... P>
cudaError_t cudaLaunchCooperativeKernel(void (*f)(P...), dim3 grid, dim3 block, void **args, size_t shared = 0, cudaStream_t stream = 0) {
  // The check has to come before the mark: if it failed afterwards, the mark would stay set and
  // the thread's next ordinary launch would be taken as cooperative.
  if (cudaError_t e = zsim_cooperative_check(grid, block, shared)) return e;
  zsim_cooperative_next();
  return cudaLaunchKernel(f, grid, block, args, shared, stream);
}
// A kernel named only by an untyped pointer cannot be called with its arguments.
inline cudaError_t cudaLaunchKernel(const void *, dim3, dim3, void **, size_t = 0, cudaStream_t = 0) {
  // The overload for an object pointer, which says nothing of the parameter types, so args could
  // not be read. No argument is used, and the error goes through record_error instead of being
  // returned directly.
  return zsim::record_error(cudaErrorInvalidDeviceFunction);
}

// The symbol is taken by reference so that T is the variable's full type: for float table[16],
// sizeof(T) is 64, where a decayed pointer would give the size of a pointer. The variable itself
// must be passed, not its address.
template <class T> cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src, size_t count, size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return zsim::symbol_copy((void *)&symbol, sizeof(T), (void *)src, count, offset, kind, true);
}
// The same call with the roles exchanged; the default direction is device to host and the last
// flag is false.
template <class T> cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol, size_t count, size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return zsim::symbol_copy((void *)&symbol, sizeof(T), dst, count, offset, kind, false);
}
// The stream is ignored and the copy is done before the return, so src may be reused at once.
template <class T> cudaError_t cudaMemcpyToSymbolAsync(const T &symbol, const void *src, size_t count, size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t = 0) {
  return cudaMemcpyToSymbol(symbol, src, count, offset, kind);
}
template <class T> cudaError_t cudaMemcpyFromSymbolAsync(void *dst, const T &symbol, size_t count, size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyDeviceToHost, cudaStream_t = 0) {
  return cudaMemcpyFromSymbol(dst, symbol, count, offset, kind);
}
template <class T> cudaError_t cudaGetSymbolAddress(void **ptr, const T &symbol) {
  // The symbol is registered before its address leaves this function, so a later copy or kernel
  // argument that uses the address finds it known. The address is the variable's own.
  zsim::note_symbol(&symbol, sizeof(T));
  *ptr = (void *)&symbol;
  return cudaSuccess;
}
// The size comes from the type alone; the symbol is neither read nor registered.
template <class T> cudaError_t cudaGetSymbolSize(size_t *size, const T &) {
  *size = sizeof(T);
  return cudaSuccess;
}
// Saves callers the cast to void **. The inner call does not come back here: for a void **
// argument both overloads match exactly, and the non-template one is preferred. The typed
// overloads below rely on the same rule.
template <class T> cudaError_t cudaMalloc(T **ptr, size_t size) { return cudaMalloc((void **)ptr, size); }
template <class T> cudaError_t cudaMallocManaged(T **ptr, size_t size, unsigned flags = cudaMemAttachGlobal) { return cudaMallocManaged((void **)ptr, size, flags); }
template <class T> cudaError_t cudaMallocHost(T **ptr, size_t size) { return cudaMallocHost((void **)ptr, size); }
template <class T> cudaError_t cudaHostAlloc(T **ptr, size_t size, unsigned flags) { return cudaHostAlloc((void **)ptr, size, flags); }
template <class T> cudaError_t cudaMallocPitch(T **ptr, size_t *pitch, size_t w, size_t h) { return cudaMallocPitch((void **)ptr, pitch, w, h); }
template <class T> cudaError_t cudaHostGetDevicePointer(T **d, void *h, unsigned flags) { return cudaHostGetDevicePointer((void **)d, h, flags); }

cudaError_t zsim_func_attributes(cudaFuncAttributes *attr);
cudaError_t zsim_occupancy_blocks(int *blocks, int block_size, size_t shared);
cudaError_t zsim_occupancy_block_size(int *min_grid, int *block_size, size_t shared, int limit);
// The function pointer serves only to match the call; it is not passed on, so the attributes
// reported do not depend on the kernel.
template <class F> cudaError_t cudaFuncGetAttributes(cudaFuncAttributes *attr, F *) { return zsim_func_attributes(attr); }
// Accepted without effect: there is no cache setting to change for a kernel, and programs that set
// one go on as if it had worked.
template <class F> cudaError_t cudaFuncSetCacheConfig(F *, cudaFuncCache) { return cudaSuccess; }
cudaError_t zsim_func_set_attribute(cudaFuncAttribute attr, int value);
// The attribute and value are passed on without the kernel, so the setting is not tied to the
// function named in the call.
template <class F> cudaError_t cudaFuncSetAttribute(F *, cudaFuncAttribute attr, int value) { return zsim_func_set_attribute(attr, value); }
template <class F> cudaError_t cudaFuncSetSharedMemConfig(F *, cudaSharedMemConfig) { return cudaSuccess; }
// The answer depends on the block size and the dynamic shared memory only, not on the kernel's own
// use of resources.
template <class F> cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int *blocks, F *, int block_size, size_t shared) {
  return zsim_occupancy_blocks(blocks, block_size, shared);
}
template <class F> cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int *blocks, F *, int block_size, size_t shared, unsigned) {
  return zsim_occupancy_blocks(blocks, block_size, shared);
}
// Two results are written: the block size and the smallest grid that goes with it. A caller that
// gives neither shared nor limit passes 0 for both.
template <class F> cudaError_t cudaOccupancyMaxPotentialBlockSize(int *min_grid, int *block_size, F *, size_t shared = 0, int limit = 0) {
  return zsim_occupancy_block_size(min_grid, block_size, shared, limit);
}
// The flags are ignored, so this gives the same answer as the call without them.
template <class F> cudaError_t cudaOccupancyMaxPotentialBlockSizeWithFlags(int *min_grid, int *block_size, F *, size_t shared = 0, int limit = 0, unsigned = 0) {
  return zsim_occupancy_block_size(min_grid, block_size, shared, limit);
}
// The dynamic shared memory a block needs, as a function of its size.
cudaError_t zsim_occupancy_block_size_variable(int *min_grid, int *block_size, size_t (*shared)(int, void *), void *context, int limit);
// S may be any callable from a block size to a byte count, even a lambda with captures. The
// captureless lambda here restores its type from the context pointer, which refers to the local
// copy of shared and so is valid only during this call. If shared returns 4 * b, a block size of
// 128 gives 512 bytes.
template <class S, class F> cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMem(int *min_grid, int *block_size, F *, S shared, int limit = 0) {
  return zsim_occupancy_block_size_variable(min_grid, block_size, [](int b, void *c) { return (size_t)(*static_cast<S *>(c))(b); }, &shared, limit);
}
// f is handed on only so that F can be deduced again; its value is not used.
template <class S, class F> cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(int *min_grid, int *block_size, F *f, S shared, int limit = 0, unsigned = 0) {
  return cudaOccupancyMaxPotentialBlockSizeVariableSMem(min_grid, block_size, f, shared, limit);
}
cudaError_t zsim_available_shared(size_t *shared, int blocks, int block_size);
// The occupancy question turned round: the caller fixes the number of blocks and their size and
// gets back the shared memory left for each.
template <class F> cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t *shared, F *, int blocks, int block_size) {
  return zsim_available_shared(shared, blocks, block_size);
}
template <class T> cudaError_t cudaMallocAsync(T **ptr, size_t size, cudaStream_t stream) { return cudaMallocAsync((void **)ptr, size, stream); }
template <class T> cudaError_t cudaMallocFromPoolAsync(T **ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
  return cudaMallocFromPoolAsync((void **)ptr, size, pool, stream);
}
#ifdef ZSIM_THRUST
// The initializer is there for its side effect: it runs during static initialization, so a program
// built with ZSIM_THRUST needs no call of its own. Being inline, the variable is a single object
// even if many sources include this header, and the call is made once.
inline const bool zsim_thrust_memory = zsim::allow_host_memory();
#endif
#endif  // __cplusplus
