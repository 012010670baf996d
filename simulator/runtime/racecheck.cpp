// The race check on shared memory: per worker, the accesses of each element in the block's
// current barrier epoch (the last writer and up to two readers). A write and another access
// by two threads of the block in one epoch, with no __syncthreads() between, is a race;
// lanes of one warp are ordered as well by a warp function both passed (__syncwarp, a
// shuffle, a vote) after the first access. Each (variable, pair of lines) is reported once.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "internal.h"

namespace zsim {

namespace {

struct Access {
  unsigned thread = ~0u;
  unsigned long long warp_epoch = 0;
  const char *file = nullptr;
  int line = 0;
};

struct Element {
  unsigned long long epoch = 0;
  Access writer;
  Access readers[2];
};

struct Shadow {
  unsigned long long serial = 0;
  const Worker *worker = nullptr;
  std::unordered_map<const void *, Element> elements;
};

thread_local Shadow shadow;

std::mutex reported_mutex;
std::set<std::tuple<std::string, std::string, int, std::string, int>> reported;

// Whether `earlier` (another thread's access) is ordered before the running thread's access.
bool ordered(const Block &b, const Access &earlier) {
  unsigned now = b.current;
  if ((earlier.thread >> 5) != (now >> 5)) return false;
  return b.warps[now >> 5].sync_epoch != earlier.warp_epoch;
}

void report(const Block &b, const void *base, const void *element, const char *name,
            const Access &first, bool first_write, const Access &second, bool second_write) {
  const char *variable = name ? name : "(shared memory)";
  {
    std::lock_guard<std::mutex> lock(reported_mutex);
    if (!reported.emplace(variable, first.file, first.line, second.file, second.line).second)
      return;
  }
  uint3 t1 = b.indices[first.thread], t2 = b.indices[second.thread];
  char text[1024];
  snprintf(text, sizeof text,
           "zsim: race on shared memory: kernel %s, block (%u,%u,%u): %s at byte offset %td "
           "%s by thread (%u,%u,%u) at %s:%d and %s by thread (%u,%u,%u) at %s:%d with no "
           "__syncthreads() between\n",
           b.launch->name, b.index.x, b.index.y, b.index.z, variable,
           static_cast<const char *>(element) - static_cast<const char *>(base),
           first_write ? "written" : "read", t1.x, t1.y, t1.z, first.file, first.line,
           second_write ? "written" : "read", t2.x, t2.y, t2.z, second.file, second.line);
  fputs(text, stderr);
}

}  // namespace

void race_access(const void *base, const void *element, const char *name, bool write,
                 const char *file, int line) {
  Worker *w = this_worker;
  if (w == nullptr || !w->in_block) return;  // host code touching the variable
  Block &b = w->block;
  if (shadow.worker != w || shadow.serial != b.serial) {
    shadow.worker = w;
    shadow.serial = b.serial;
    shadow.elements.clear();
  }
  Element &e = shadow.elements[element];
  if (e.epoch != b.epoch) e = Element{b.epoch, {}, {{}, {}}};
  Access now{b.current, b.warps[b.current >> 5].sync_epoch, file, line};
  const Access &w_last = e.writer;
  if (w_last.thread != ~0u && w_last.thread != now.thread && !ordered(b, w_last))
    report(b, base, element, name, w_last, true, now, write);
  if (write) {
    for (const Access &r : e.readers)
      if (r.thread != ~0u && r.thread != now.thread && !ordered(b, r))
        report(b, base, element, name, r, false, now, true);
    e.writer = now;
    e.readers[0] = e.readers[1] = Access{};
  } else {
    // Two readers are kept: a later writer that is one of them still meets the other.
    Access *slot = nullptr;
    for (Access &r : e.readers)
      if (r.thread == now.thread) slot = &r;
    if (slot == nullptr) slot = e.readers[0].thread == ~0u ? &e.readers[0] : &e.readers[1];
    *slot = now;
  }
}

}  // namespace zsim
