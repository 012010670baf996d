// Times a step: the median of `runs` runs after one warm-up, in milliseconds, printed as
// "NAME ms" for bench/simulator/run.py.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

template <class F> void timed(const char *name, int runs, F step) {
  step();
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  printf("%s %.3f\n", name, ms[ms.size() / 2]);
}
