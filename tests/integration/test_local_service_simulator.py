"""The local service with kernels in the functional simulator (simulator/): what a run says
first, the submission's GPU model, every source compiled, the features it refuses and the
errors of kernels, all inside the sandbox. No nvcc and no GPU are involved."""
import json
import os
import shutil

import pytest

from conftest import program_independent
from local_service_harness import EXAMPLES, NOTE, get, notes, run_request, service, streams, talk

pytestmark = program_independent()

SIMULATED = ("--kernels", "simulator")


def read_folder(path):
    files = []
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name)) as f:
            files.append((name, f.read()))
    return files


PROPERTIES = r'''
#include <cstdio>
__global__ void twice(int *v) { v[threadIdx.x] *= 2; }
int main() {
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, 0);
  printf("%s %d.%d %d\n", p.name, p.major, p.minor, p.multiProcessorCount);
  int *v;
  cudaMallocManaged(&v, 4 * sizeof(int));
  for (int i = 0; i < 4; ++i) v[i] = i;
  twice<<<1, 4>>>(v);
  cudaDeviceSynchronize();
  printf("%d %d %d %d\n", v[0], v[1], v[2], v[3]);
}
'''


@pytest.mark.parametrize("mode, gpu, first_line, stdout", [
    ("functional", "RTX 3070",
     "kernels run in a functional simulation on the CPU with the properties of the RTX 3070 "
     "and no timing model", "RTX 3070 8.6 46\n0 2 4 6\n"),
    ("cycle-accurate", "TITAN V",
     "kernels run in a functional simulation on the CPU with the properties of the TITAN V; "
     "timing is not modelled, so mode \"cycle-accurate\" runs functionally here",
     "TITAN V 7.0 80\n0 2 4 6\n"),
])
def test_a_run_says_first_that_it_is_simulated_with_the_chosen_model(tmp_path, mode, gpu,
                                                                     first_line, stdout):
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([("props.cu", PROPERTIES)], mode=mode, gpu=gpu))
        status, text = get(svc, "/api/v1/settings/cuda/functional/version")
        assert svc.leftovers() == []
    assert msgs[-1]["status"] == "completed", msgs
    first_err = next(m for m in msgs if m["type"] == "stderr")
    assert first_err["output"] == NOTE + first_line + "\n"
    assert streams(msgs) == (stdout, "")
    assert status == 200 and json.loads(text) == {"version": "12.0"}


def test_every_source_of_a_folder_is_compiled_and_linked(tmp_path):
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request(read_folder(os.path.join(EXAMPLES, "vector-add"))))
    assert msgs[-1]["status"] == "completed", msgs
    out, err = streams(msgs)
    assert out == "Added on the GPU\nsum[999] = 2997, all 1000 sums correct\n"
    assert err == ""


@pytest.mark.parametrize("name, source, line", [
    ("ptx.cu", "__global__ void k(int *o) {\n  int id;\n  asm(\"mov.u32 %0, %%laneid;\" : \"=r\"(id));\n  *o = id;\n}\nint main() {}\n",
     "ptx.cu:3: error: inline PTX assembly (asm) is not supported by the functional simulator\n"),
    ("blas.cu", "#include <cstdio>\n#include <cublas_v2.h>\nint main() {}\n",
     "blas.cu:2: error: the library of <cublas_v2.h> is not supported by the functional simulator\n"),
])
def test_an_unsupported_feature_fails_the_compile_with_one_line(tmp_path, name, source, line):
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([(name, source)]))
    assert msgs[-1]["status"] == "compile_error"
    assert streams(msgs)[1] == line


OUT_OF_BOUNDS = r'''
#include <cstdio>
__global__ void scale(float *a, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n) a[i] *= 2;
}
int main() {
  float *a;
  cudaMalloc(&a, 256 * sizeof(float));
  scale<<<2, 256>>>(a, 256);
  cudaError_t e = cudaDeviceSynchronize();
  printf("%s\n", cudaGetErrorString(e));
  return e == cudaSuccess ? 0 : 1;
}
'''


def test_an_illegal_address_in_a_kernel_is_reported_and_the_program_goes_on(tmp_path):
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([("oob.cu", OUT_OF_BOUNDS)]))
    assert msgs[-1]["status"] == "failed"
    out, err = streams(msgs)
    assert out == "an illegal memory access was encountered\n"
    assert err.startswith("zsim: kernel scale, block (1,0,0), thread (0,0,0): illegal memory "
                          "access at address 0x"), err
    assert "0 bytes after the end of 1024 bytes allocated at" in err
    assert len(notes(msgs)) == 1


@pytest.mark.parametrize("name, last_line", [
    ("matmul.cu", "C[0][0] = 2, C[255][255] = -21: all 65536 products correct\n"),
    ("histogram.cu", "'o' 80000 times, ' ' 180000 times, 900000 bytes in all: histogram correct\n"),
])
def test_the_examples_compute_their_results(tmp_path, name, last_line):
    with open(os.path.join(EXAMPLES, name)) as f:
        source = f.read()
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([(name, source)]))
    assert msgs[-1]["status"] == "completed", msgs
    assert streams(msgs) == (last_line, "")


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="only a service started as root runs programs as users of their own")
def test_a_kit_the_run_users_cannot_reach_is_refused_with_what_to_do(tmp_path):
    # pytest's folders are closed to other users, so a kit copied there is out of their reach.
    kit = tmp_path / "kit"
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    shutil.copytree(os.path.join(top, "build", "simulator", "kit"), kit)
    with service(tmp_path, *SIMULATED, "--simulator-kit", str(kit), nvcc=None) as svc:
        msgs = talk(svc.port, run_request([("a.cu", "int main() {}\n")]))
    assert msgs[-1]["status"] == "error"
    assert msgs[-1]["output"] == (
        f"this service cannot run programs safely: the simulator's kit {kit} is out of reach of "
        "the user IDs that run programs (it, or a folder above it, is closed to other users); "
        "make it readable to all or use one in such a place\n")


RACY = r'''
#include <cstdio>
__global__ void sum(const int *in, int *out) {
  __shared__ int partial[32];
  partial[threadIdx.x] = in[threadIdx.x];
  if (threadIdx.x == 0) {
    int s = 0;
    for (int i = 0; i < 32; ++i) s += partial[i];
    *out = s;
  }
}
int main() {
  int *v;
  cudaMallocManaged(&v, 33 * sizeof(int));
  for (int i = 0; i < 32; ++i) v[i] = 1;
  sum<<<1, 32>>>(v, v + 32);
  cudaDeviceSynchronize();
  printf("%d\n", v[32]);
}
'''


@pytest.mark.parametrize("options, stderr", [
    ((), ""),
    (("--race-check",),
     "zsim: race on shared memory: kernel sum, block (0,0,0): partial at byte offset 4 read by "
     "thread (0,0,0) at racy.cu:8 and written by thread (1,0,0) at racy.cu:5 with no "
     "__syncthreads() between\n"),
])
def test_a_race_on_shared_memory_is_reported_when_the_service_checks_for_races(
        tmp_path, options, stderr):
    with service(tmp_path, *SIMULATED, *options, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([("racy.cu", RACY)]))
    assert msgs[-1]["status"] == "completed", msgs
    # Threads run one after another here: thread 0 reads the elements before the others
    # write them, and the sum is theirs unwritten.
    out, err = streams(msgs)
    assert out == "1\n"
    assert err == stderr


GRID_SYNC = r'''
#include <cooperative_groups.h>
#include <cstdio>
namespace cg = cooperative_groups;
__global__ void steps(int *data, int *other, int n, int rounds) {
  cg::grid_group grid = cg::this_grid();
  __shared__ int mine[256];
  for (int r = 0; r < rounds; ++r) {
    const int *from = r % 2 ? other : data;
    int *to = r % 2 ? data : other;
    for (unsigned long long i = grid.thread_rank(); i < (unsigned long long)n; i += grid.size())
      to[i] = from[i] + from[(i + 1) % n];
    mine[threadIdx.x] = r * 1000 + blockIdx.x;
    grid.sync();
    if (mine[threadIdx.x] != r * 1000 + (int)blockIdx.x) data[0] = -1;
    grid.sync();
  }
}
int main() {
  int per_sm = 0, sms = 0, n = 1 << 20, rounds = 4;
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, steps, 256, 0);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0);
  int *data, *other;
  cudaMallocManaged(&data, n * sizeof(int));
  cudaMallocManaged(&other, n * sizeof(int));
  for (int i = 0; i < n; ++i) data[i] = 1;
  void *args[] = {&data, &other, &n, &rounds};
  cudaLaunchCooperativeKernel((void *)steps, per_sm * sms, 256, args);
  cudaError_t e = cudaDeviceSynchronize();
  printf("%d blocks: %s %d %d\n", per_sm * sms, cudaGetErrorName(e), data[0], data[n - 1]);
}
'''


def test_a_grid_of_resident_blocks_synchronises_within_the_run_limits(tmp_path):
    # As many blocks as the model holds at once (GV100: 80 x 8 of 256 threads), all
    # waiting at each grid.sync().
    with service(tmp_path, *SIMULATED, nvcc=None) as svc:
        msgs = talk(svc.port, run_request([("grid.cu", GRID_SYNC)], gpu="GV100"))
    assert msgs[-1]["status"] == "completed", msgs
    assert streams(msgs) == ("640 blocks: cudaSuccess 16 16\n", "")
