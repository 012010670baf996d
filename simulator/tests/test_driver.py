"""The compiler driver's rewriting: what it turns launches and extern __shared__ into, that
every line stays where it was, and which features it refuses, by file and line."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "driver"))
import zsim_cc  # noqa: E402

LAUNCH = '::zsim::launch_kernel("{name}", ::zsim::LaunchConfig({config}), [&](auto &&...zsim_a) {{ {name}(zsim_a...); }}'


@pytest.mark.parametrize("source, expected", [
    ("k<<<1, 2>>>(a, b);", LAUNCH.format(name="k", config="1, 2") + ", a, b);"),
    ("k<<<g, b, 0, s>>>();", LAUNCH.format(name="k", config="g, b, 0, s") + ");"),
    ("ns::k<float, 4><<<n / 256, 256>>>(p);", LAUNCH.format(name="ns::k<float, 4>", config="n / 256, 256") + ", p);"),
    ("::top<<<1,1>>>(x);", LAUNCH.format(name="::top", config="1,1") + ", x);"),
    ("big<(3 > 2) ? 4 : 5><<<1, 32>>>(p);", LAUNCH.format(name="big<(3 > 2) ? 4 : 5>", config="1, 32") + ", p);"),
    ("table[i]<<<1, 32>>>(p, n);", LAUNCH.format(name="table[i]", config="1, 32") + ", p, n);"),
    ("if (ok) step<<<dim3(2, 2), dim3(8, 8)>>>(f(a, b), c[1]);",
     "if (ok) " + LAUNCH.format(name="step", config="dim3(2, 2), dim3(8, 8)") + ", f(a, b), c[1]);"),
    ("k<<<grid, threads, sizeof(T) * (n >> 1)>>>(p);",
     LAUNCH.format(name="k", config="grid, threads, sizeof(T) * (n >> 1)") + ", p);"),
    ('printf("a<<<b>>>(c)"); // x<<<1,1>>>(y)', 'printf("a<<<b>>>(c)"); // x<<<1,1>>>(y)'),
    ("extern __shared__ float s[];", "[[maybe_unused]] static constexpr ::zsim::DynShared<float> s{};"),
    ("extern __shared__ __align__(16) unsigned char raw[];",
     "[[maybe_unused]] static constexpr ::zsim::DynShared<unsigned char> raw{};"),
    ("extern volatile __shared__ int v[];", "[[maybe_unused]] static constexpr ::zsim::DynShared<volatile int> v{};"),
    ("static __shared__ int t[4];", "       __shared__ int t[4];"),
    # In a function, a pointer: reinterpret_cast and template deduction take it as the array.
    ("__device__ void f() { extern __shared__ unsigned char raw[]; }",
     "__device__ void f() { [[maybe_unused]] unsigned char *const raw = "
     "static_cast<unsigned char *>(::zsim::dynamic_shared()); }"),
    ("__device__ __noinline__ int f();", "__device__ __attribute__((noinline)) int f();"),
    ("__attribute__((__noinline__)) int f();", "__attribute__((__noinline__)) int f();"),
    ("cudaLaunchKernel((void*)k, g, b, args, 0, 0);", "cudaLaunchKernel(k, g, b, args, 0, 0);"),
    ("cudaLaunchCooperativeKernel(reinterpret_cast<const void *>(ns::k<2>), g, b, a);",
     "cudaLaunchCooperativeKernel(ns::k<2> , g, b, a);"),
])
def test_rewrites(source, expected):
    new, problems = zsim_cc.rewrite(source, "x.cu")
    assert new == expected
    assert problems == []


AT = ".zsim_at(__FILE__, __LINE__)"


@pytest.mark.parametrize("source, expected", [
    ("{ __shared__ float a[N], b[2][N + 1]; a[i] = b[j][i]; }",
     '{ __shared__  ::zsim::SharedChecked<float[N]> a{"a"}; '
     '__shared__  ::zsim::SharedChecked<float[2][N + 1]> b{"b"}; a' + AT + "[i] = b" + AT + "[j][i]; }"),
    ("{ static volatile __shared__ __align__(16) T s[64];\n  s[t] += 1; }",
     '{ __shared__ __align__(16) ::zsim::SharedChecked<volatile T[64]> s{"s"};\n  s' + AT + "[t] += 1; }"),
    ("{ __shared__ alignas(16) int t[4]; t[0] = 1; }",
     '{ __shared__ __align__(16) ::zsim::SharedChecked<int[4]> t{"t"}; t' + AT + "[0] = 1; }"),
    # Only in its own scope: elsewhere the name may be another thing.
    ("void f() { __shared__ int h[8]; h[0] = 1; }\nvoid g(int *h) { h[0] = 2; }",
     'void f() { __shared__  ::zsim::SharedChecked<int[8]> h{"h"}; h' + AT + "[0] = 1; }\n"
     "void g(int *h) { h[0] = 2; }"),
    ("{ extern __shared__ int d[]; d[1] = p->d[0]; }",
     '{ [[maybe_unused]] static constexpr ::zsim::DynShared<int> d{"d"}; d' + AT + "[1] = p->d[0]; }"),
    ("{ __shared__ int total; if (!t) total = 0; atomicAdd(&total, 1); x.total = 2; }",
     '{ __shared__  ::zsim::SharedScalar<int> total{"total"}; if (!t) total' + AT + " = 0; "
     "atomicAdd(&total" + AT + ", 1); x.total = 2; }"),
    # What the rewriting cannot read stays unchecked (elements that are not numbers are
    # left alone by the runtime).
    ("{ __shared__ Pair<int, int> q[4]; __shared__ float *p; }",
     "{ __shared__ Pair<int, int> q[4]; __shared__ float *p; }"),
])
def test_the_race_check_names_each_access_of_a_shared_array(source, expected):
    new, _ = zsim_cc.rewrite(source, "x.cu", race_check=True)
    assert new == expected


WV = "::zsim::WarpVolatile<{}>"


@pytest.mark.parametrize("source, expected", [
    # A parameter keeps its type (calls and deduction see the function as written); the body
    # opens with the stand-in, on the same line.
    ("__device__ void r(volatile float* s, int t) {\n s[t] += s[t + 1]; }",
     "__device__ void r(volatile float* zsim_volatile_s, int t) { " + WV.format("float") +
     " s(zsim_volatile_s);\n s[t] += s[t + 1]; }"),
    ("template <unsigned B, class T> __device__ __forceinline__ void r(T volatile *__restrict__ s, "
     "const volatile unsigned int *c, volatile T a[]) {}",
     "template <unsigned B, class T> __device__ __forceinline__ void r(T volatile *__restrict__ "
     "zsim_volatile_s, const volatile unsigned int *zsim_volatile_c, volatile T zsim_volatile_a[]) { " +
     WV.format("T") + " s(zsim_volatile_s); " + WV.format("const unsigned int") +
     " c(zsim_volatile_c); " + WV.format("T") + " a(zsim_volatile_a);}"),
    # In a body: declarations and C-style casts; not template arguments, not scalars.
    ("__global__ void k(float *g) { volatile double *v = d; auto w = (volatile int *)g; "
     "auto x = static_cast<volatile float *>(g); volatile int n = 0; return; }",
     "__global__ void k(float *g) { " + WV.format("double") + " v = d; auto w = (" + WV.format("int") +
     " )g; auto x = static_cast<volatile float *>(g); volatile int n = 0; return; }"),
    # A volatile static shared array of one dimension: the same array, its elements as
    # through a volatile pointer.
    ("__global__ void k() { static volatile __shared__ float s[2 * N]; __shared__ volatile int t[4][4]; }",
     "__global__ void k() {                 __shared__  ::zsim::WarpVolatileArray<float[2 * N]> s; "
     "__shared__ volatile int t[4][4]; }"),
    # Host code stays as it is.
    ("void h(volatile float *p) { volatile float *q = p; }", "void h(volatile float *p) { volatile float *q = p; }"),
    ("__device__ void f(volatile int **pp) {}", "__device__ void f(volatile int **pp) {}"),
])
def test_volatile_pointers_of_device_code_get_the_warp_stand_in(source, expected):
    new, _ = zsim_cc.rewrite(source, "x.cu")
    assert new == expected


def test_a_grid_wide_kernel_notes_its_shared_variables():
    new, _ = zsim_cc.rewrite("__global__ void k() { auto g = cg::this_grid();\n"
                             "  __shared__ __align__(8) float a[4][2], b; g.sync(); }\n", "x.cu")
    assert new.splitlines()[1] == (
        "  __shared__ __align__(8) float a[4][2], b; ::zsim::note_shared((void *)&a, sizeof a); "
        "::zsim::note_shared((void *)&b, sizeof b); g.sync(); }")


def test_every_line_stays_where_it_was():
    source = ("int main() {\n  kern<float>\n    <<<blocks,\n       threads,\n       0>>>(a,\n"
              "           b);\n  extern __shared__\n    float s[];\n  marker();\n}\n")
    new, _ = zsim_cc.rewrite(source, "x.cu")
    assert new.count("\n") == source.count("\n")
    assert new.splitlines()[8] == "  marker();"


@pytest.mark.parametrize("source, line, feature", [
    ("int a;\n__global__ void k() { asm volatile(\"trap;\"); }\n", 2, "inline PTX assembly (asm)"),
    ("// asm(\"no\")\ntexture<float, 2> t;\n", 2, "textures and surfaces"),
    ("void f() {\n  cuInit(0);\n}\n", 2, "the CUDA driver API"),
    ("#include <cufft.h>\n", 1, "the library of <cufft.h>"),
    ("void f(cudaStream_t s) {\n  cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal);\n}\n", 2,
     "CUDA graphs"),
    ("__global__ void child() {}\n__global__ void parent() {\n  child<<<1, 1>>>();\n}\n", 3,
     "dynamic parallelism (a kernel launch in device code)"),
    ("__global__ void k() { cooperative_groups::this_multi_grid().sync(); }\n", 1,
     "cooperative groups over several devices (this_multi_grid)"),
])
def test_unsupported_features_are_named_with_their_line(source, line, feature):
    _, problems = zsim_cc.rewrite(source, "x.cu")
    assert (line, feature) in problems


def test_a_launch_without_its_arguments_is_an_error_on_its_line():
    with pytest.raises(zsim_cc.RewriteError, match=r"^x\.cu:2: error: a kernel launch needs"):
        zsim_cc.rewrite("int main() {\n  k<<<1, 1>>>;\n}\n", "x.cu")


def test_compile_messages_name_the_users_file_and_line(tmp_path):
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    kit = os.environ.get("ZSIM_KIT") or os.path.join(top, "build", "simulator", "kit")
    assert os.path.isfile(os.path.join(kit, "lib", "libzsim.a")), f"no simulator kit in {kit} (scripts/build.sh builds it)"
    src = tmp_path / "bad.cu"
    src.write_text("__global__ void k(int *a) { *a = 1; }\nint main() {\n  k<<<1,\n    1>>>(\n"
                   "    nullptr);\n  return missing;\n}\n")
    done = subprocess.run([sys.executable, zsim_cc.__file__, "--kit", kit, "-o",
                           str(tmp_path / "bad"), str(src)], capture_output=True, text=True)
    assert done.returncode == 1
    assert f"{src}:6:10: error: ‘missing’ was not declared in this scope" in done.stderr


def test_any_text_keeps_its_lines_or_fails_with_a_message():
    # Sources as a learner's editor may leave them: cut launches, stray quotes and comments.
    import random
    pieces = ["k", "ns::", "<", ">", "<<<", ">>>", "(", ")", "[", "]", "{", "}", ",", ";", " ",
              "\n", '"', "'", "/*", "*/", "//", "\\", "1", "extern __shared__ float s[];",
              "static __shared__ int t;", "template", "asm(", "R\"(", ")\"", "#include <x.h>",
              "__device__ void f(volatile float *v, int)", "volatile T *", " p", "__global__"]
    rng = random.Random(30)
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 40)))
        try:
            new, _ = zsim_cc.rewrite(text, "x.cu")
        except zsim_cc.RewriteError as exc:
            assert str(exc).startswith("x.cu:")
            continue
        assert new.count("\n") == text.count("\n"), text


def test_an_include_path_to_a_header_beside_the_source_names_it(tmp_path):
    (tmp_path / "book.h").write_text("")
    beside = {"book.h": str(tmp_path), "main.cu": str(tmp_path)}
    source = '#include "../common/book.h"\n#include "sub/missing.h"\n#include <../common/book.h>\n'
    new, _ = zsim_cc.rewrite(source, "main.cu", beside=beside)
    assert new == '#include "book.h"\n#include "sub/missing.h"\n#include <../common/book.h>\n'


@pytest.mark.parametrize("source, expected", [
    # alignas may not follow a specifier in C++; __align__ (an attribute) may.
    ("{ __shared__ alignas(16) int t[4]; }", "{ __shared__ __align__(16) int t[4]; }"),
    # An alignment given by an expression, as templates give it.
    ("__global__ void k() { extern __shared__ __align__(sizeof(T)) unsigned char sm[]; }",
     "__global__ void k() { [[maybe_unused]] unsigned char *const sm = "
     "static_cast<unsigned char *>(::zsim::dynamic_shared()); }"),
])
def test_aligned_shared_arrays(source, expected):
    assert zsim_cc.rewrite(source, "x.cu")[0] == expected
