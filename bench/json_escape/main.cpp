// Measures the request writer on large CUDA-like sources: the escape scan over a 200 MB
// submission and the cost of many small stdin requests; and, for the streaming side, the
// reader on many small responses. Prints MB/s (1 MB = 10^6 bytes) of
// source text, best of several runs, beside memcpy of the same bytes as the machine's limit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"

using namespace zentavo::protocol;

namespace {

// Lines of plain CUDA: no quotes, no HTML characters, no tabs.
const char* const kPlainLines[] = {
    "__global__ void saxpy_kernel(int n, float a, float *x, float *y)",
    "{",
    "    int i = blockIdx.x * blockDim.x + threadIdx.x;",
    "    if (i != n) y[i] = a * x[i] + y[i];",
    "}",
    "",
    "// Reduce a block of values held in shared memory; the caller checks the bounds.",
    "__device__ float block_sum(float *shared, int tid)",
    "{",
    "    for (int stride = blockDim.x / 2; stride != 0; stride /= 2) {",
    "        __syncthreads();",
    "        if (stride - tid) shared[tid] += shared[tid + stride];",
    "    }",
    "    return shared[0];",
    "}",
    "static const int kThreadsPerBlock = 256;",
    "    cudaMemcpy(d_x, h_x, n * sizeof(float), cudaMemcpyHostToDevice);",
    "    saxpy_kernel(n, 2.0f, d_x, d_y);  // launched below with the full grid",
};

// The same code with includes, string literals, logical operators, tabs and some UTF-8.
const char* const kMixedLines[] = {
    "#include <cstdio>",
    "#include <cuda_runtime.h>",
    "__global__ void saxpy_kernel(int n, float a, const float *x, float *y)",
    "{",
    "\tint i = blockIdx.x * blockDim.x + threadIdx.x;",
    "\tif (i >= 0 && i < n) y[i] = a * x[i] + y[i];",
    "}",
    "// Größe des Blocks: 256 Threads — siehe Kapitel 3 “Speicher”.",
    "template <typename T> __device__ T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }",
    "\tprintf(\"sum = %f\\n\", total);",
    "\tstd::printf(\"error: %s\\n\", cudaGetErrorString(err));",
    "\tsaxpy_kernel<<<blocks, threads>>>(n, 2.0f, d_x, d_y);",
    "\tfor (int k = 0; k < 8; ++k) acc += (bits >> k) & 1;",
    "\tconst char *name = \"résumé\";  /* 名前 */",
};

// Repeats the lines in order, each with a line feed, until at least target bytes are held. The
// last line is not cut, so the result can run past target by up to one line.
template <size_t N>
std::string makeSource(const char* const (&lines)[N], size_t target) {
  std::string s;
  // The 256 spare bytes take that overrun, as each line in both tables is shorter, so the string
  // is allocated once.
  s.reserve(target + 256);
  size_t k = 0;
  while (s.size() < target) {
    s += lines[k % N];
    s += '\n';
    ++k;
  }
  return s;
}

// Stores nothing, so a run with it times the writer alone; pieces tells how finely the writer cuts
// its output.
struct CountingSink : JsonSink {
  size_t bytes = 0;
  size_t pieces = 0;
  void append(std::string_view b) override {
    bytes += b.size();
    ++pieces;
  }
};

// Copies every piece into a reused buffer, as a frame writer would.
struct CopyingSink : JsonSink {
  std::vector<char> frame = std::vector<char>(1 << 16);
  size_t used = 0;
  size_t bytes = 0;
  void append(std::string_view b) override {
    bytes += b.size();
    // The buffer is used as a ring: a piece that does not fit is split at the end and goes on at
    // the start. With used = 65000, a piece of 1000 bytes is copied as 536 and then 464. used
    // stays below the buffer size, so each pass copies at least one byte.
    while (!b.empty()) {
      size_t n = std::min(b.size(), frame.size() - used);
      std::memcpy(frame.data() + used, b.data(), n);
      used = (used + n) % frame.size();
      b.remove_prefix(n);
    }
  }
};

// Keeps the shortest run, since other work on the machine can only lengthen one. runs must be at
// least 1, or the starting value of 1e9 comes back.
template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// A store to a volatile must take place, so the compiler cannot drop the memcpy whose result feeds
// it.
volatile size_t sink_guard;

void measure(const char* name, const std::string& source) {
  Request req;
  req.Action = "run";
  req.Submission.Language = "cuda";
  req.Submission.Accelerator = "GTX TITAN X";
  req.Submission.Mode = "functional";
  req.Submission.Files = std::vector<File>{{"big.cu", source}};
  // Refers to the text inside the request, so memcpy reads the very bytes the writer reads.
  const std::string& content = (*req.Submission.Files)[0].Content;

  CountingSink counting;
  double tCount = bestSeconds(5, [&] {
    // Reset on each run, so the printed byte and piece counts are those of one run, not the sum of
    // five.
    counting = CountingSink();
    writeRequest(req, counting);
  });
  CopyingSink copying;
  double tCopy = bestSeconds(5, [&] {
    // The frame buffer is kept between runs, so its allocation is not timed.
    copying.bytes = 0;
    writeRequest(req, copying);
  });
  // The constructor zeroes the buffer, which touches its pages before the clock starts.
  std::vector<char> dst(content.size());
  double tMemcpy = bestSeconds(5, [&] {
    std::memcpy(dst.data(), content.data(), content.size());
    sink_guard = static_cast<size_t>(dst[dst.size() / 2]);
  });
  // Rates are per byte of source, not of JSON, so the three columns compare directly. The last
  // ratio is writer speed over memcpy speed: 0.02 s for memcpy and 0.04 s for the writer give
  // 0.50.
  double mb = static_cast<double>(content.size()) / 1e6;
  std::printf("%-22s %7.1f MB source -> %7.1f MB JSON in %6zu pieces | writer: %7.0f MB/s | "
              "writer+copy: %7.0f MB/s | memcpy: %7.0f MB/s | writer/memcpy %.2f\n",
              name, mb, static_cast<double>(counting.bytes) / 1e6, counting.pieces, mb / tCount,
              mb / tCopy, mb / tMemcpy, tMemcpy / tCount);
}

void measureStdin(size_t count) {
  Request req;
  req.Action = "stdin";
  req.SubmissionID.bytes[0] = 0x9f;
  std::vector<std::string> lines;
  // Built ahead of the timing, so formatting the numbers costs the measurement nothing.
  for (size_t i = 0; i < count; ++i) lines.push_back("input line " + std::to_string(i));
  CountingSink sink;
  double t = bestSeconds(5, [&] {
    sink = CountingSink();
    for (const std::string& line : lines) {
      // One request object serves all lines; only this assignment and the write are timed.
      req.Stdin = line;
      writeRequest(req, sink);
    }
  });
  std::printf("%-22s %7zu requests in %.4f s: %.2f M requests/s, %zu pieces\n", "stdin requests",
              count, t, static_cast<double>(count) / t / 1e6, sink.pieces);
}

void measureResponses(size_t count) {
  std::vector<std::string> messages;
  for (size_t i = 0; i < count; ++i) {
    // In these raw strings the \n stays a backslash and an n, so each message gives the reader one
    // escape to undo.
    messages.push_back(R"({"submissionId":"9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48","status":"running",)"
                       R"("type":"stdout","output":"line )" +
                       std::to_string(i) + R"(: value = 42\n"})");
  }
  size_t bytes = 0;
  for (const std::string& m : messages) bytes += m.size();
  size_t outputBytes = 0;
  double t = bestSeconds(5, [&] {
    outputBytes = 0;
    for (const std::string& m : messages) {
      Response r;
      // A message that fails to parse ends the program, so a rate is never printed for failed
      // reads.
      if (!readResponse(m, r).ok()) std::abort();
      outputBytes += r.Output.size();
    }
  });
  // Here MB/s counts the whole JSON messages, not just their output text as source bytes are
  // counted in measure().
  std::printf("%-22s %7zu messages in %.4f s: %.2f M responses/s, %.0f MB/s\n", "responses read", count,
              t, static_cast<double>(count) / t / 1e6, static_cast<double>(bytes) / t / 1e6);
}

}  // namespace

// The optional argument is the source size in MiB, 100 by default. As the output uses 10^6 bytes,
// an argument of 200 prints as 209.7 MB.
int main(int argc, char** argv) {
  size_t target = 100u << 20;
  if (argc > 1) target = static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) << 20;
  std::string plainOneLine = makeSource(kPlainLines, target);
  // A line feed needs an escape in JSON and a space does not, so this text has the length of plain
  // but nothing to escape.
  std::replace(plainOneLine.begin(), plainOneLine.end(), '\n', ' ');
  std::string plain = makeSource(kPlainLines, target);
  std::string mixed = makeSource(kMixedLines, target);
  measure("ascii, no escapes", plainOneLine);
  measure("ascii cuda (lines)", plain);
  measure("mixed (<>&\"\\t, utf-8)", mixed);
  measureStdin(100000);
  measureResponses(200000);
  return 0;
}
