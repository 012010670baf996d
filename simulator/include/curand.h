// curand's host API over the simulator's generator (curand_kernel.h): a generator fills device
// or host memory with uniform, normal, log-normal or raw 32-bit numbers. The numbers are
// statistically sound but not the GPU library's sequences; quasi-random generators are refused
// (CURAND_STATUS_TYPE_ERROR).
#pragma once
#include <vector>
#include "curand_kernel.h"

// The calls below use a few of these: NOT_INITIALIZED for a null handle, TYPE_ERROR for a refused
// generator type, LENGTH_NOT_MULTIPLE for an odd count of normals, OUT_OF_RANGE for a bad Poisson
// mean, and LAUNCH_FAILURE for a null output or a failed copy.
enum curandStatus {
  CURAND_STATUS_SUCCESS = 0,
  CURAND_STATUS_VERSION_MISMATCH = 100,
  CURAND_STATUS_NOT_INITIALIZED = 101,
  CURAND_STATUS_ALLOCATION_FAILED = 102,
  CURAND_STATUS_TYPE_ERROR = 103,
  CURAND_STATUS_OUT_OF_RANGE = 104,
  CURAND_STATUS_LENGTH_NOT_MULTIPLE = 105,
  CURAND_STATUS_DOUBLE_PRECISION_REQUIRED = 106,
  CURAND_STATUS_LAUNCH_FAILURE = 201,
  CURAND_STATUS_PREEXISTING_FAILURE = 202,
  CURAND_STATUS_INITIALIZATION_FAILED = 203,
  CURAND_STATUS_ARCH_MISMATCH = 204,
  CURAND_STATUS_INTERNAL_ERROR = 999
};
typedef enum curandStatus curandStatus_t;

// The numeric order matters: curandCreateGenerator accepts the range from 100 to 161, which leaves
// out TEST and the quasi-random types from 200 up.
enum curandRngType {
  CURAND_RNG_TEST = 0,
  CURAND_RNG_PSEUDO_DEFAULT = 100,
  CURAND_RNG_PSEUDO_XORWOW = 101,
  CURAND_RNG_PSEUDO_MRG32K3A = 121,
  CURAND_RNG_PSEUDO_MTGP32 = 141,
  CURAND_RNG_PSEUDO_MT19937 = 142,
  CURAND_RNG_PSEUDO_PHILOX4_32_10 = 161,
  CURAND_RNG_QUASI_DEFAULT = 200,
  CURAND_RNG_QUASI_SOBOL32 = 201,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL32 = 202,
  CURAND_RNG_QUASI_SOBOL64 = 203,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL64 = 204
};
typedef enum curandRngType curandRngType_t;

// What the opaque handle points to. The type asked for is not kept, as every accepted type draws
// from the same XORWOW state. The state holds nothing usable until ready is true.
struct curandGenerator_st {
  unsigned long long seed = 0, offset = 0;
  curandStateXORWOW state;
  bool ready = false;
};
typedef struct curandGenerator_st *curandGenerator_t;

namespace zsim {
// The state is set up again after a seed or an offset is set, at the next generation.
inline curandStateXORWOW &generator_state(curandGenerator_t g) {
  if (!g->ready) {
    // The offset counts raw 32-bit draws and is skipped one by one, so a large offset makes the
    // first generation slow. With offset 3 the first number drawn is the fourth of the seed's
    // sequence.
    curand_init(g->seed, 0, g->offset, &g->state);
    g->ready = true;
  }
  return g->state;
}
// Shared body of the generate calls; draw makes one output value from the state. A count of zero
// succeeds before the output pointer is looked at and without setting up the state.
template <class T, class F> curandStatus_t generate_into(curandGenerator_t g, T *out, size_t n, F draw) {
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  if (n == 0) return CURAND_STATUS_SUCCESS;
  if (out == nullptr) return CURAND_STATUS_LAUNCH_FAILURE;
  // The numbers are drawn into host memory first, because out may be device memory that is only
  // reached through the runtime's copy.
  std::vector<T> values(n);
  // A reference, not a copy: the draws must advance the generator's own state, or the next call
  // would repeat the same numbers.
  curandStateXORWOW &s = generator_state(g);
  for (size_t i = 0; i < n; ++i) values[i] = draw(s);
  // The memory may be the device's or the host's (a host generator): the runtime copies.
  return cudaMemcpy(out, values.data(), n * sizeof(T), cudaMemcpyDefault) == cudaSuccess
             ? CURAND_STATUS_SUCCESS : CURAND_STATUS_LAUNCH_FAILURE;
}
}  // namespace zsim

inline curandStatus_t curandCreateGenerator(curandGenerator_t *g, curandRngType_t type) {
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Checked before the allocation, so a refused type leaves *g untouched. On success the caller
  // owns the generator and releases it with curandDestroyGenerator.
  if (type < CURAND_RNG_PSEUDO_DEFAULT || type > CURAND_RNG_PSEUDO_PHILOX4_32_10) return CURAND_STATUS_TYPE_ERROR;
  *g = new curandGenerator_st;
  return CURAND_STATUS_SUCCESS;
}
// Host and device generators need no difference here, since generate_into writes to either kind of
// memory.
inline curandStatus_t curandCreateGeneratorHost(curandGenerator_t *g, curandRngType_t type) { return curandCreateGenerator(g, type); }
inline curandStatus_t curandDestroyGenerator(curandGenerator_t g) {
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  delete g;
  return CURAND_STATUS_SUCCESS;
}
inline curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t g, unsigned long long seed) {
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  g->seed = seed;
  // Drops the progress made so far: the next generation starts from the new seed and skips the
  // stored offset again.
  g->ready = false;
  return CURAND_STATUS_SUCCESS;
}
inline curandStatus_t curandSetGeneratorOffset(curandGenerator_t g, unsigned long long offset) {
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Counted from the start of the seed's sequence, not from the current position, as the state is
  // rebuilt from the seed.
  g->offset = offset;
  g->ready = false;
  return CURAND_STATUS_SUCCESS;
}
// The stream is ignored, since generation has finished by the time a generate call returns.
inline curandStatus_t curandSetStream(curandGenerator_t g, cudaStream_t) { return g ? CURAND_STATUS_SUCCESS : CURAND_STATUS_NOT_INITIALIZED; }
// Nothing to prepare: the state is set up by the first generation.
inline curandStatus_t curandGenerateSeeds(curandGenerator_t g) { return g ? CURAND_STATUS_SUCCESS : CURAND_STATUS_NOT_INITIALIZED; }
inline curandStatus_t curandGetVersion(int *version) {
  *version = 10300;
  return CURAND_STATUS_SUCCESS;
}
inline curandStatus_t curandGenerate(curandGenerator_t g, unsigned int *out, size_t n) {
  return zsim::generate_into(g, out, n, [](curandStateXORWOW &s) { return curand(&s); });
}
inline curandStatus_t curandGenerateUniform(curandGenerator_t g, float *out, size_t n) {
  return zsim::generate_into(g, out, n, [](curandStateXORWOW &s) { return curand_uniform(&s); });
}
// Each double takes two raw draws, so three doubles move the sequence on by six, which matters
// when choosing an offset.
inline curandStatus_t curandGenerateUniformDouble(curandGenerator_t g, double *out, size_t n) {
  return zsim::generate_into(g, out, n, [](curandStateXORWOW &s) { return curand_uniform_double(&s); });
}
// Normal numbers come in pairs, as the GPU library's pseudo-random generators give them.
inline curandStatus_t curandGenerateNormal(curandGenerator_t g, float *out, size_t n, float mean, float stddev) {
  // The length is tested before the handle, so an odd count with a null generator reports the
  // length. Even counts also use up both halves of each Box-Muller pair, so none is left over for
  // the next call.
  if (n % 2) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  return zsim::generate_into(g, out, n, [=](curandStateXORWOW &s) { return mean + stddev * curand_normal(&s); });
}
inline curandStatus_t curandGenerateNormalDouble(curandGenerator_t g, double *out, size_t n, double mean, double stddev) {
  if (n % 2) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  // The double version keeps no second half; each value takes four raw draws.
  return zsim::generate_into(g, out, n, [=](curandStateXORWOW &s) { return mean + stddev * curand_normal_double(&s); });
}
inline curandStatus_t curandGenerateLogNormal(curandGenerator_t g, float *out, size_t n, float mean, float stddev) {
  if (n % 2) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  // The mean and deviation are those of the underlying normal, not of the numbers returned.
  return zsim::generate_into(g, out, n, [=](curandStateXORWOW &s) { return curand_log_normal(&s, mean, stddev); });
}
inline curandStatus_t curandGenerateLogNormalDouble(curandGenerator_t g, double *out, size_t n, double mean, double stddev) {
  if (n % 2) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  return zsim::generate_into(g, out, n, [=](curandStateXORWOW &s) { return curand_log_normal_double(&s, mean, stddev); });
}
inline curandStatus_t curandGeneratePoisson(curandGenerator_t g, unsigned int *out, size_t n, double lambda) {
  // A mean of zero or less is refused before the handle is looked at and before any draw is made.
  if (lambda <= 0) return CURAND_STATUS_OUT_OF_RANGE;
  return zsim::generate_into(g, out, n, [=](curandStateXORWOW &s) { return curand_poisson(&s, lambda); });
}
