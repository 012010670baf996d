// The same sum as plain serial C++: the same pairwise tree per 512 elements.
#include "common.h"
int main() {
  const int n = 1 << 24, blocks = n / 512;
  std::vector<float> in(n), part(blocks);
  for (int i = 0; i < n; ++i) in[i] = (i % 3) - 1;
  float total = 0;
  timed("reduction", 5, [&] {
    float s[256];
    for (int b = 0; b < blocks; ++b) {
      for (int t = 0; t < 256; ++t) s[t] = in[b * 512 + t] + in[b * 512 + t + 256];
      for (int k = 128; k > 0; k >>= 1)
        for (int t = 0; t < k; ++t) s[t] += s[t + k];
      part[b] = s[0];
    }
    total = 0;
    for (int b = 0; b < blocks; ++b) total += part[b];
  });
  return total == -1.0f ? 0 : 1;
}
