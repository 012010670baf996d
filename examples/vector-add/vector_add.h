// Adds two float vectors, on the GPU when there is one.
#pragma once

// Writes a[i] + b[i] to out[i] for i < n. Returns nullptr when the GPU did the work,
// otherwise the CUDA runtime's reason why it could not (the caller then falls back).
const char *addOnDevice(const float *a, const float *b, float *out, int n);
