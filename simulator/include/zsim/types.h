// Vector types, dim3 and the error and enum types of the CUDA runtime, as programs use them.
#pragma once
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
// `inline` lets several C++ sources include this header without duplicate definitions of the make
// functions at link time.
#define ZSIM_INLINE inline
#define ZSIM_MAKE(T, ...) T{__VA_ARGS__}
#else
// A C source (a main.c calling the runtime) sees the types and the runtime's functions.
#include <stddef.h>
#include <stdint.h>
// C's plain `inline` may leave a call that is not inlined without a definition to link to;
// `static` gives each source its own copy.
#define ZSIM_INLINE static inline
// The values fill the members in declaration order, here and in the C++ form, so reordering a
// struct's members silently changes what its make function builds.
#define ZSIM_MAKE(T, ...) (T){__VA_ARGS__}
#endif

// Two- and four-component types are aligned to their size (at most 16 bytes), as CUDA
// declares them: a struct holding a float4 has the GPU's layout, and vector loads are aligned.
#define ZSIM_VEC2(T, N) typedef struct __attribute__((aligned(2 * sizeof(T)))) N##2 { T x, y; } N##2; \
  ZSIM_INLINE N##2 make_##N##2(T x, T y) { return ZSIM_MAKE(N##2, x, y); }
// Three components keep the alignment of T: a float3 takes 12 bytes and arrays of it have no gaps,
// so it must not get the attribute of its neighbours.
#define ZSIM_VEC3(T, N) typedef struct N##3 { T x, y, z; } N##3;                    \
  ZSIM_INLINE N##3 make_##N##3(T x, T y, T z) { return ZSIM_MAKE(N##3, x, y, z); }
// The conditional is a minimum of the full size and 16: char4 aligns to 4, short4 to 8, float4 to
// 16, and double4, though 32 bytes long, also to 16.
#define ZSIM_VEC4(T, N) typedef struct __attribute__((aligned(4 * sizeof(T) < 16 ? 4 * sizeof(T) : 16))) N##4 { T x, y, z, w; } N##4; \
  ZSIM_INLINE N##4 make_##N##4(T x, T y, T z, T w) { return ZSIM_MAKE(N##4, x, y, z, w); }
#define ZSIM_VEC1(T, N) typedef struct N##1 { T x; } N##1;                          \
  ZSIM_INLINE N##1 make_##N##1(T x) { return ZSIM_MAKE(N##1, x); }
#define ZSIM_VECS(T, N) ZSIM_VEC1(T, N) ZSIM_VEC2(T, N) ZSIM_VEC3(T, N) ZSIM_VEC4(T, N)
// Whether plain `char` is signed depends on the platform; `signed char` makes a component of -1
// read back as -1 everywhere.
ZSIM_VECS(signed char, char)
ZSIM_VECS(unsigned char, uchar)
ZSIM_VECS(short, short)
ZSIM_VECS(unsigned short, ushort)
ZSIM_VECS(int, int)
ZSIM_VECS(unsigned int, uint)
ZSIM_VECS(long, long)
ZSIM_VECS(unsigned long, ulong)
ZSIM_VECS(long long, longlong)
ZSIM_VECS(unsigned long long, ulonglong)
ZSIM_VECS(float, float)
ZSIM_VECS(double, double)
#undef ZSIM_VEC1
#undef ZSIM_VEC2
#undef ZSIM_VEC3
#undef ZSIM_VEC4
#undef ZSIM_VECS

#ifdef __cplusplus
struct dim3 {
  unsigned int x, y, z;
  // Axes left out count as 1, so the product of the three stays right: dim3(16, 16) is 16 x 16 x
  // 1, or 256. Not being explicit, the constructor also lets a plain integer stand where a dim3 is
  // expected.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  // With the conversion operator below, this lets dim3 and uint3 replace each other without a
  // cast; uint3 must therefore be defined before this struct.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
#else
// C has no constructors, so the defaults of 1 do not apply: `dim3 d = {256};` leaves y and z at 0.
// C callers set all three.
typedef struct dim3 { unsigned int x, y, z; } dim3;
#endif

// Programs print and compare these numbers, so they keep CUDA's values, gaps included. Success is
// 0, which makes `if (err)` a test for failure; cudaErrorNotReady, though, is also how a query
// reports work still running.
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorProfilerDisabled = 5,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorMissingConfiguration = 52,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorStartupFailure = 127,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorSymbolNotFound = 500,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorPeerAccessAlreadyEnabled = 704,
  cudaErrorPeerAccessNotEnabled = 705,
  cudaErrorAssert = 710,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorLaunchFailure = 719,
  cudaErrorCooperativeLaunchTooLarge = 720,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999
};
// In C the bare name `cudaError` is not a type here; C code writes cudaError_t or `enum
// cudaError`.
typedef enum cudaError cudaError_t;

// In the first four values bit 1 is set for a device source and bit 0 for a device destination:
// device to host is binary 10, or 2. cudaMemcpyDefault lies outside this pattern and leaves the
// direction to be worked out from the pointers.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

enum cudaMemoryType { cudaMemoryTypeUnregistered = 0, cudaMemoryTypeHost = 1, cudaMemoryTypeDevice = 2, cudaMemoryTypeManaged = 3 };

struct cudaPointerAttributes {
  // The `enum` tag is needed in C, where the short name is only declared by the typedefs at the
  // end.
  enum cudaMemoryType type;
  int device;
  void *devicePointer;
  void *hostPointer;
};

enum cudaFuncCache { cudaFuncCachePreferNone = 0, cudaFuncCachePreferShared = 1, cudaFuncCachePreferL1 = 2, cudaFuncCachePreferEqual = 3 };
enum cudaSharedMemConfig { cudaSharedMemBankSizeDefault = 0, cudaSharedMemBankSizeFourByte = 1, cudaSharedMemBankSizeEightByte = 2 };
enum cudaLimit { cudaLimitStackSize = 0, cudaLimitPrintfFifoSize = 1, cudaLimitMallocHeapSize = 2, cudaLimitDevRuntimeSyncDepth = 3, cudaLimitDevRuntimePendingLaunchCount = 4, cudaLimitMaxL2FetchGranularity = 5, cudaLimitPersistingL2CacheSize = 6 };
enum cudaComputeMode { cudaComputeModeDefault = 0, cudaComputeModeExclusive = 1, cudaComputeModeProhibited = 2, cudaComputeModeExclusiveProcess = 3 };
enum cudaFuncAttribute { cudaFuncAttributeMaxDynamicSharedMemorySize = 8, cudaFuncAttributePreferredSharedMemoryCarveout = 9 };

// The numbers are lookup keys with gaps (20 is followed by 31, 41 by 50), so they cannot serve as
// a dense index or be renumbered.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1, cudaDevAttrMaxBlockDimX = 2, cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4, cudaDevAttrMaxGridDimX = 5, cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7, cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9, cudaDevAttrWarpSize = 10, cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12, cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14, cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16, cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18, cudaDevAttrCanMapHostMemory = 19, cudaDevAttrComputeMode = 20,
  cudaDevAttrConcurrentKernels = 31, cudaDevAttrEccEnabled = 32, cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34, cudaDevAttrTccDriver = 35, cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37, cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39, cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41, cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75, cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrStreamPrioritiesSupported = 78, cudaDevAttrGlobalL1CacheSupported = 79,
  cudaDevAttrLocalL1CacheSupported = 80, cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82, cudaDevAttrManagedMemory = 83,
  cudaDevAttrIsMultiGpuBoard = 84, cudaDevAttrMultiGpuBoardGroupID = 85,
  cudaDevAttrConcurrentManagedAccess = 89, cudaDevAttrComputePreemptionSupported = 90,
  cudaDevAttrCooperativeLaunch = 95, cudaDevAttrCooperativeMultiDeviceLaunch = 96,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97, cudaDevAttrMaxBlocksPerMultiprocessor = 106
};

// Sixteen raw bytes with no terminator, so not a string. Where `char` is signed, convert each to
// unsigned char before printing it in hex, or the byte 0xab comes out as ffffffab.
struct CUuuid_st { char bytes[16]; };
typedef struct CUuuid_st cudaUUID_t;

// Member order and types fix the layout, so everything that fills or reads the struct must be
// built with the same definition. Padding occurs: with 8-byte size_t, luidDeviceNodeMask ends at
// byte 284 and totalGlobalMem starts at 288.
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  char luid[8];
  unsigned int luidDeviceNodeMask;
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  // Limits for x, y and z in turn, which hold together with maxThreadsPerBlock. With axis limits
  // 1024, 1024, 64 and a total of 1024, a 1024 x 2 x 1 block fits each axis but has 2048 threads,
  // too many.
  int maxThreadsDim[3];
  int maxGridSize[3];
  // In kilohertz, as is memoryClockRate: 1500000 means 1.5 GHz.
  int clockRate;
  size_t totalConstMem;
  // Compute capability 8.6 is stored as major 8 and minor 6; compare major first.
  int major;
  int minor;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int maxTexture1D;
  int maxTexture1DMipmap;
  int maxTexture1DLinear;
  int maxTexture2D[2];
  int maxTexture2DMipmap[2];
  // Width, height and pitch, unlike the two-element limits around it.
  int maxTexture2DLinear[3];
  int maxTexture2DGather[2];
  int maxTexture3D[3];
  int maxTexture3DAlt[3];
  int maxTextureCubemap;
  int maxSurface1D;
  int maxSurface2D[2];
  int maxSurface3D[3];
  size_t surfaceAlignment;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  int streamPrioritiesSupported;
  int globalL1CacheSupported;
  int localL1CacheSupported;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int multiGpuBoardGroupID;
  // How many times faster single precision is: 32 means double precision runs at a thirty-second
  // of the rate.
  int singleToDoublePrecisionPerfRatio;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int canUseHostPointerForRegisteredMem;
  int cooperativeLaunch;
  int cooperativeMultiDeviceLaunch;
  size_t sharedMemPerBlockOptin;
  int pageableMemoryAccessUsesHostPageTables;
  int directManagedMemAccessFromHost;
  int maxBlocksPerMultiProcessor;
  int accessPolicyMaxWindowSize;
  size_t reservedSharedMemPerBlock;
  int hostNativeAtomicSupported;
  int memoryPoolsSupported;
  int gpuDirectRDMASupported;
  int unifiedFunctionPointers;
  int hostRegisterSupported;
  int sparseCudaArraySupported;
  int clusterLaunch;
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  // The limit for one kernel, which can be lower than the device's member of the same name.
  int maxThreadsPerBlock;
  int numRegs;
  // Major times ten plus minor: 70 stands for 7.0.
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

typedef struct cudaExtent { size_t width, height, depth; } cudaExtent;
typedef struct cudaPos { size_t x, y, z; } cudaPos;
ZSIM_INLINE cudaPos make_cudaPos(size_t x, size_t y, size_t z) { return ZSIM_MAKE(cudaPos, x, y, z); }
// `pitch` is the byte distance between row starts, padding included, and a slice takes pitch *
// ysize bytes. With pitch 512 and ysize 64, the float at x 2, y 3, z 1 lies at 32768 + 1536 + 8 =
// 34312 bytes.
typedef struct cudaPitchedPtr { void *ptr; size_t pitch, xsize, ysize; } cudaPitchedPtr;
ZSIM_INLINE cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) { return ZSIM_MAKE(cudaExtent, w, h, d); }
// The last three arguments share one type, so swapping pitch and width compiles without complaint.
ZSIM_INLINE cudaPitchedPtr make_cudaPitchedPtr(void *p, size_t pitch, size_t x, size_t y) { return ZSIM_MAKE(cudaPitchedPtr, p, pitch, x, y); }
struct cudaArray;
typedef struct cudaArray *cudaArray_t;
// Each side is given either as an array or as a pitched pointer. Zero the struct first so that the
// unused one is null, then set `kind`: zero there means host to host, not cudaMemcpyDefault.
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  struct cudaPos srcPos;
  struct cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  struct cudaPos dstPos;
  struct cudaPitchedPtr dstPtr;
  struct cudaExtent extent;
  enum cudaMemcpyKind kind;
};

#ifdef __cplusplus
namespace zsim { struct Stream; struct Event; struct MemPool; }
// Handles point to incomplete types, so programs can pass them but not look inside, and the
// compiler rejects an event given for a stream.
typedef zsim::MemPool *cudaMemPool_t;
typedef zsim::Stream *cudaStream_t;
typedef zsim::Event *cudaEvent_t;
#else
// C cannot name types in a namespace, so it gets incomplete structs of its own; the handles are
// still plain pointers.
typedef struct zsim_MemPool *cudaMemPool_t;
typedef struct zsim_Stream *cudaStream_t;
typedef struct zsim_Event *cudaEvent_t;
#endif
enum cudaMemPoolAttr {
  cudaMemPoolReuseFollowEventDependencies = 1, cudaMemPoolReuseAllowOpportunistic = 2,
  cudaMemPoolReuseAllowInternalDependencies = 3, cudaMemPoolAttrReleaseThreshold = 4,
  cudaMemPoolAttrReservedMemCurrent = 5, cudaMemPoolAttrReservedMemHigh = 6,
  cudaMemPoolAttrUsedMemCurrent = 7, cudaMemPoolAttrUsedMemHigh = 8
};
// `userData` is an untyped pointer, so what it points to must live until the callback has run.
typedef void (*cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status, void *userData);
typedef void (*cudaHostFn_t)(void *userData);
#define CUDART_CB
#define CUDARTAPI

// This and the next are marker values, not addresses: compare a stream with them before following
// it as a pointer.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
// A creation flag, despite its likeness to the two handles above.
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
// Event flags are bits to be OR-ed. CUDA wants this one together with cudaEventDisableTiming,
// giving 0x06.
#define cudaEventInterprocess 0x04
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaMemAttachGlobal 0x01
#define cudaMemAttachHost 0x02
#define cudaMemAttachSingle 0x04
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
// The same bit as cudaDeviceScheduleBlockingSync, so a test for either finds both.
#define cudaDeviceBlockingSync 0x04
// Combines with a scheduling choice: blocking sync with mapped host memory is 0x04 | 0x08 = 0x0c.
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10
// Negative, so it cannot clash with a device number, which counts from 0.
#define cudaCpuDeviceId ((int)-1)
#define cudaInvalidDeviceId ((int)-2)

// Each odd value sets a piece of advice and the next even one withdraws it: 3 sets the preferred
// location, 4 unsets it.
enum cudaMemoryAdvise { cudaMemAdviseSetReadMostly = 1, cudaMemAdviseUnsetReadMostly = 2, cudaMemAdviseSetPreferredLocation = 3, cudaMemAdviseUnsetPreferredLocation = 4, cudaMemAdviseSetAccessedBy = 5, cudaMemAdviseUnsetAccessedBy = 6 };

// C names the types without their tag, as C++ does.
typedef enum cudaMemcpyKind cudaMemcpyKind;
typedef enum cudaMemoryType cudaMemoryType;
typedef enum cudaFuncCache cudaFuncCache;
typedef enum cudaSharedMemConfig cudaSharedMemConfig;
typedef enum cudaLimit cudaLimit;
typedef enum cudaComputeMode cudaComputeMode;
typedef enum cudaFuncAttribute cudaFuncAttribute;
typedef enum cudaDeviceAttr cudaDeviceAttr;
typedef enum cudaMemPoolAttr cudaMemPoolAttr;
typedef enum cudaMemoryAdvise cudaMemoryAdvise;
typedef struct cudaPointerAttributes cudaPointerAttributes;
typedef struct cudaDeviceProp cudaDeviceProp;
typedef struct cudaFuncAttributes cudaFuncAttributes;
typedef struct cudaMemcpy3DParms cudaMemcpy3DParms;
