// Reverse-mode operators: the transposes of the forward curl, decay, CPML, auxiliary-line and
// sampling sub-steps, the collocated field square and its transpose, observer seed injection,
// the difference adjoints and the in-place accumulation of per-step gradients.
//
// Reading order: launch shapes and input checkers, the device helpers several families
// share, then the families, one file each under adjoint/ (its device helpers, kernels, then
// launchers), included below in a fixed order. They stay one translation unit, with one
// anonymous namespace and one device code image. A check's message names the file the check
// is written in, and the messages are the interface (docs/maintaining.md): the checkers, and
// the launchers that hold checks of their own, stay in this file, each launcher after its
// family's include.
#include "adjoint.h"

#include "../complex.h"
#include "../dispatch.h"
#include "../face_class.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../incident.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Launch shapes and input checkers
// ---------------------------------------------------------------------------------------

namespace {

constexpr unsigned int kLinearThreads = 256;
constexpr unsigned int kWideLinearThreads = 512;
// Line-sample adjoint: one block per patch slice.
constexpr unsigned int kLineSampleBlockX = 8;
constexpr unsigned int kLineSampleBlockY = 32;
// Plane seed: columns along x, rows along y.
constexpr unsigned int kPlaneSeedColumns = 64;
constexpr unsigned int kPlaneSeedRows = 4;

dim3 field_block3d() { return dim3(32, 4, 2); }

// The host row forms of the difference adjoints and the seeds: thread 0 of a block row runs
// the row itself, kRowFormTargets elements of a z line (the plane and point seeds: the
// columns or points of the device's block row). Their host blocks have kRowFormThreads
// threads along x, and their launches state the device's thread count to the host runtime
// (launch_row_form_kernel; the seeds' times their entries, seed_work). The difference
// adjoints and the dense seed take 8 rows along y per block, one memory run, so that a block's
// start (three divisions in the runtime) is paid per 8 rows. The device keeps field_block3d's
// shape; the builds are told apart by the compiler, as in row_run_shape.
constexpr uint32_t kRowFormTargets = 256;

dim3 row_form_block3d() {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return field_block3d();
#else
  return dim3(kRowFormThreads, 8, 1);
#endif
}

// Threads along x of a block of `threads` on the device: kRowFormThreads on the host, whose
// row forms run the row from thread 0.
unsigned int row_form_threads([[maybe_unused]] unsigned int threads) {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return threads;
#else
  return kRowFormThreads;
#endif
}

// The work of a seed's launch in device-thread units (launch_row_form_kernel): each of its
// targets sums `entries` terms, each about a field update's device thread of work.
uint64_t seed_work(int64_t targets, int64_t entries) {
  return static_cast<uint64_t>(targets) * static_cast<uint64_t>(entries);
}

// The extent along x of the block the grid is counted in: the block's on the device, a row
// form's row on the host.
unsigned int row_form_extent([[maybe_unused]] dim3 block) {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return block.x;
#else
  return kRowFormTargets;
#endif
}

// Grid x runs over z (the contiguous index), y over y and z over x.
dim3 field_grid3d(int64_t nx, int64_t ny, int64_t nz, dim3 block) {
  const int64_t bx = block.x;
  const int64_t by = block.y;
  const int64_t bz = block.z;
  return dim3(static_cast<uint32_t>((nz + bx - 1) / bx), static_cast<uint32_t>((ny + by - 1) / by),
              static_cast<uint32_t>((nx + bz - 1) / bz));
}

struct launch_shape {
  dim3 grid;
  dim3 block;
};

// Launch shape of a host row run: thread 0 of each block runs one row of kRowFormTargets
// elements of a z line, and the block's other threads return at once (the reverse CPML E
// steps whose rows are row runs, the reverse CPML H step, the correction). The pool sizes a
// grid's work by its device threads, one host thread per host_runtime::kWorkPerHostThread
// (16384), so a grid of one-thread blocks, one per row (4,000 at 64^3), would
// run on the calling thread alone. The block therefore has one thread along x where the
// launch runs on one host thread, and elsewhere the fewest threads (a power of two, at most
// kRowFormTargets) with which the rows still give every host thread its share: the block
// loop then runs as few threads that do nothing as the pool allows (with rows of 256 threads
// it ran 255 per row). The device and the node-forms build keep field_block3d's shape.
launch_shape row_run_shape(int64_t nx, int64_t ny, int64_t nz) {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  const dim3 block = field_block3d();
  return launch_shape{field_grid3d(nx, ny, nz, block), block};
#else
  const dim3 grid = field_grid3d(nx, ny, nz, dim3(kRowFormTargets, 1, 1));
  const uint64_t rows = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  const uint64_t hosts = host_runtime::host_threads();
  unsigned int threads = 1;
  while (hosts > 1 && threads < kRowFormTargets &&
         rows * threads < hosts * host_runtime::kWorkPerHostThread) {
    threads *= 2;
  }
  return launch_shape{grid, dim3(threads, 1, 1)};
#endif
}

// One-dimensional grid of `threads`-wide blocks over n elements.
dim3 linear_grid(int64_t n, unsigned int threads) {
  const int64_t t = threads;
  return dim3(static_cast<uint32_t>((n + t - 1) / t), 1, 1);
}

void check_field(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D float32 CUDA tensor");
}

void check_vector(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D float32 CUDA tensor");
}

void check_matching_field(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                          const char* name) {
  check_field(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

void check_matching_vector(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                           const char* name) {
  check_vector(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

// A spacing vector holds one entry per index of `field` along `axis`.
void check_spacing_vector(const fdtd_tensor& field, const fdtd_tensor& vector, int64_t axis,
                          const char* name) {
  check_vector(vector, name);
  check_same_cuda_device(field, vector, name);
  FDTD_CHECK(vector.size(0) == field.size(axis), name, " length must match the field axis");
}

// Does not compare devices: callers follow it with check_same_cuda_device.
void check_int32_vector(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.scalar_type() == torch::headeronly::ScalarType::Int, name,
             " must be a contiguous int32 CUDA tensor");
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D int32 CUDA tensor");
}

// A pack of observer weights, one row per observer entry and one column per time step.
void check_seed_schedule_pack(const fdtd_tensor& pack, int64_t entries, int64_t step,
                              const char* name) {
  check_float32_tensor(pack, name);
  check_contiguous_tensor(pack, name);
  FDTD_CHECK(pack.dim() == 2, name, " must be a contiguous 2D (entry, step) float32 CUDA tensor");
  FDTD_CHECK(pack.size(0) == entries, name, " entry dimension must match the seed gradient batch");
  FDTD_CHECK(0 <= step && step < pack.size(1), name, " step index is out of range");
}

// The seed kernels index both packs with one row length: they must have the same width.
void check_seed_schedule_pair(const fdtd_tensor& cos_pack, const fdtd_tensor& sin_pack) {
  FDTD_CHECK(sin_pack.size(1) == cos_pack.size(1), "sin_pack must match cos_pack shape");
}

// The reverse step drops the H difference across a face that it neither holds nor zeroes;
// that is the transpose of a dropped-difference face only, so the periodic (2) and mirrored
// (5) faces, whose forward differences wrap or mirror H, are rejected. The code is tested as
// the kernel receives it, narrowed to 32 bits.
void check_transposed_face_code(int64_t code, const char* name) {
  const int32_t narrowed = i32(code);
  FDTD_CHECK(narrowed != kPeriodic && narrowed != kMirrored, name,
             " must not be 2 (periodic) or 5 (mirrored): the reverse step has no transpose of"
             " those faces");
}

// Schema names of the low and high face codes of each axis.
constexpr const char* kFaceCodeNames[3][2] = {
    {"x_low_mode", "x_high_mode"}, {"y_low_mode", "y_high_mode"}, {"z_low_mode", "z_high_mode"}};

// The four face codes of a component's two derivative axes (lower axis first) and their names.
struct transposed_faces {
  int64_t codes[4];
  const char* names[4];
};

// Face codes of the first and second derivative axes, named after those axes.
transposed_faces axis_faces(int first_axis, int second_axis, int64_t first_low, int64_t first_high,
                            int64_t second_low, int64_t second_high) {
  return {{first_low, first_high, second_low, second_high},
          {kFaceCodeNames[first_axis][0], kFaceCodeNames[first_axis][1],
           kFaceCodeNames[second_axis][0], kFaceCodeNames[second_axis][1]}};
}

// Rejects the first face, in schema order, whose code the reverse step cannot transpose.
void check_transposed_faces(const transposed_faces& faces) {
  for (int f = 0; f < 4; ++f) check_transposed_face_code(faces.codes[f], faces.names[f]);
}

// Axis of component `component`: 0 selects x, 1 selects y, any other value z.
int reverse_component_axis(int32_t component) {
  return component == 0 ? 0 : (component == 1 ? 1 : 2);
}

// The reverse CPML kernels read each coefficient vector of a derivative axis at every index of
// the component along that axis.
void check_cpml_vector_coverage(const fdtd_tensor& field, const fdtd_tensor& vector, int64_t axis,
                                const char* name) {
  FDTD_CHECK(vector.size(0) >= field.size(axis), name,
             " must cover the component's extent along its axis");
}

// A computed node reads its H partner at its own indices and one step lower along the
// difference axis, only away from the faces of that axis: the partner needs the component's
// extent on the other two axes and one less along the difference axis.
void check_partner_coverage(const fdtd_tensor& field, const fdtd_tensor& partner,
                            int64_t difference_axis, const char* name) {
  for (int64_t d = 0; d < 3; ++d) {
    const int64_t extent = field.size(d);
    const int64_t needed = d == difference_axis ? (extent > 0 ? extent - 1 : 0) : extent;
    FDTD_CHECK(partner.size(d) >= needed, name,
               " does not cover the H partner samples of the component");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Device helpers shared by the families
// ---------------------------------------------------------------------------------------

namespace {

// Element (i, j, k) of a tensor of sizes `e`, formed in 64 bits from the sizes read unsigned.
__device__ __forceinline__ uint64_t element_at(const Shape3D& e, const int32_t (&x)[3]) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x[0])) * static_cast<uint32_t>(e.n[1]) +
          static_cast<uint32_t>(x[1])) *
             static_cast<uint32_t>(e.n[2]) +
         static_cast<uint32_t>(x[2]);
}

__device__ __forceinline__ bool inside(const Shape3D& e, const int32_t (&x)[3]) {
  return x[0] >= 0 && x[0] < e.n[0] && x[1] >= 0 && x[1] < e.n[1] && x[2] >= 0 && x[2] < e.n[2];
}

// Thread x -> k, y -> j, z -> i.
__device__ __forceinline__ void thread_node(int32_t (&x)[3]) {
  x[0] = static_cast<int32_t>(blockIdx.z * blockDim.z + threadIdx.z);
  x[1] = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  x[2] = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
}

__device__ __forceinline__ bool outside_unsigned(const Shape3D& e, const int32_t (&x)[3]) {
  return static_cast<uint32_t>(x[0]) >= static_cast<uint32_t>(e.n[0]) ||
         static_cast<uint32_t>(x[1]) >= static_cast<uint32_t>(e.n[1]) ||
         static_cast<uint32_t>(x[2]) >= static_cast<uint32_t>(e.n[2]);
}

__device__ __forceinline__ bool outside_signed(const Shape3D& e, const int32_t (&x)[3]) {
  return x[0] >= e.n[0] || x[1] >= e.n[1] || x[2] >= e.n[2];
}

// In a curl of component C the partner of the lower other axis (low_other_axis(C)) is
// differenced along the higher one and the partner of the higher axis along the lower one.
// Whether the first partner (the lower one) enters the transpose with + at its own index.
__host__ __device__ constexpr bool curl_first_positive(int component) { return component != 1; }

// The host row forms of the reverse CPML E steps and the standard curl transposes (kRowForms):
// a row's choices as uint32 masks, all ones where a value is kept, formed before the row's lanes.
// GCC 12 vectorises a bitwise and with such a mask, where a float select on a row-invariant bool
// stays scalar (Note [Host vector lanes]).
__device__ __forceinline__ uint32_t lane_mask(bool keep) {
  return 0u - static_cast<uint32_t>(keep);
}

// `value` where `keep` is all ones, +0 where it is 0: the bits of `keep ? value : 0.0f`.
__device__ __forceinline__ float lane_keep(float value, uint32_t keep) {
  return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, value) & keep);
}

// `a` where `keep` is all ones, `b` where it is 0, bit for bit; of a record of floats (a
// policy's values), field by field.
__device__ __forceinline__ float lane_either(float a, float b, uint32_t keep) {
  return __builtin_bit_cast(
      float, (__builtin_bit_cast(uint32_t, a) & keep) | (__builtin_bit_cast(uint32_t, b) & ~keep));
}

template <typename Values>
__device__ __forceinline__ Values lane_either(const Values& a, const Values& b, uint32_t keep) {
  constexpr int kFields = sizeof(Values) / sizeof(float);
  static_assert(sizeof(Values) == kFields * sizeof(float), "a record of floats");
  struct words {
    uint32_t w[kFields];
  };
  const words wa = __builtin_bit_cast(words, a), wb = __builtin_bit_cast(words, b);
  words r;
  for (int q = 0; q < kFields; ++q) r.w[q] = (wa.w[q] & keep) | (wb.w[q] & ~keep);
  return __builtin_bit_cast(Values, r);
}

// The partner samples of a row from element `offset` of `h` on, where `keep` is all ones;
// else from `readable` on (elements the row reads anyway), for a row whose samples lie outside
// the partner and whose difference or term the mask then drops. Chosen by a mask, not a
// conditional expression (Note [Host vector lanes: kernel bodies], 23, grid.h).
__device__ __forceinline__ const float* lane_samples(const float* h, int64_t offset,
                                                     const float* readable, uint32_t keep) {
  const uintptr_t m = static_cast<uintptr_t>(0) - static_cast<uintptr_t>(keep & 1u);
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(h) + static_cast<uintptr_t>(offset) * sizeof(float);
  return reinterpret_cast<const float*>((at & m) | (reinterpret_cast<uintptr_t>(readable) & ~m));
}

// Lanes `first` to `end - 1` of a row as one loop, for the host row forms whose thread 0 runs
// its row (every reverse CPML E policy, the reverse CPML H step, the correction, the standard
// curl transposes). Not inlined: the lane body and the records it writes through (outputs, a
// policy) arrive by value, whose restrict pointers GCC then takes as such, so the loop needs
// no run-time alias check between a store and the other streams; inlined into the block loop,
// the lanes needed more checks than GCC versions a loop for (285 for the nonlinear policy,
// above the 256 of --param=vect-max-version-for-alias-checks) and stayed scalar, and the H
// step's ran once per row. The loop counts the node's index itself: a count added to `first`
// in 32 bits may wrap for all GCC knows, and the stores become scatters it cannot vectorise.
template <typename Lane, typename... Records>
__attribute__((noinline)) __device__ void reverse_cpml_row_run(Lane lane, uint32_t first,
                                                               uint32_t end, Records... records) {
  for (uint32_t k = first; k < end; ++k) lane(k, records...);
}

// The three E components' sizes, an argument of the collocation and full-anisotropy
// kernels.
struct YeeExtents {
  Shape3D e[3];
};

YeeExtents yee_extents_of(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                          const torch::stable::Tensor& ez) {
  return {{shape3d_of(ex), shape3d_of(ey), shape3d_of(ez)}};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The families
// ---------------------------------------------------------------------------------------

// Reverse H decay and the standard curl transposes.
#include "adjoint/curl_decay.cuh"

// Bloch curl transposes.
#include "adjoint/bloch.cuh"

// The Bloch E-to-H launchers, which hold stencil checks of their own.
void reverse_electric_adjoint_to_hx_bloch_cuda(
    torch::stable::Tensor adj_hx_mid_real, torch::stable::Tensor adj_hx_mid_imag,
    const torch::stable::Tensor& adj_hx_post_real, const torch::stable::Tensor& adj_hx_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dy,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_electric_to_h_groups(adj_hx_mid_real, adj_hx_mid_imag, adj_hx_post_real,
                                   adj_hx_post_imag, adj_ey_post_real, adj_ey_post_imag,
                                   adj_ez_post_real, adj_ez_post_imag, ey_curl, ez_curl,
                                   kBlochElectricToHNames[0]);
  FDTD_CHECK(bloch_stencil_matches(adj_hx_mid_real, adj_ey_post_real, 2),
             "Ey adjoint shape must match Hx Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hx_mid_real, adj_ez_post_real, 1),
             "Ez adjoint shape must match Hx Bloch stencil");
  check_spacing_vector(adj_ez_post_real, inv_dy, 1, "inv_dy");
  check_spacing_vector(adj_ey_post_real, inv_dz, 2, "inv_dz");
  launch_reverse_electric_to_h_bloch<0>(
      adj_hx_mid_real, adj_hx_mid_imag, adj_hx_post_real, adj_hx_post_imag, adj_ey_post_real,
      adj_ey_post_imag, adj_ez_post_real, adj_ez_post_imag, ey_curl, ez_curl, phase_cos_y,
      phase_sin_y, phase_cos_z, phase_sin_z, inv_dy, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hy_bloch_cuda(
    torch::stable::Tensor adj_hy_mid_real, torch::stable::Tensor adj_hy_mid_imag,
    const torch::stable::Tensor& adj_hy_post_real, const torch::stable::Tensor& adj_hy_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_electric_to_h_groups(adj_hy_mid_real, adj_hy_mid_imag, adj_hy_post_real,
                                   adj_hy_post_imag, adj_ex_post_real, adj_ex_post_imag,
                                   adj_ez_post_real, adj_ez_post_imag, ex_curl, ez_curl,
                                   kBlochElectricToHNames[1]);
  FDTD_CHECK(bloch_stencil_matches(adj_hy_mid_real, adj_ex_post_real, 2),
             "Ex adjoint shape must match Hy Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hy_mid_real, adj_ez_post_real, 0),
             "Ez adjoint shape must match Hy Bloch stencil");
  check_spacing_vector(adj_ez_post_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(adj_ex_post_real, inv_dz, 2, "inv_dz");
  launch_reverse_electric_to_h_bloch<1>(
      adj_hy_mid_real, adj_hy_mid_imag, adj_hy_post_real, adj_hy_post_imag, adj_ex_post_real,
      adj_ex_post_imag, adj_ez_post_real, adj_ez_post_imag, ex_curl, ez_curl, phase_cos_x,
      phase_sin_x, phase_cos_z, phase_sin_z, inv_dx, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hz_bloch_cuda(
    torch::stable::Tensor adj_hz_mid_real, torch::stable::Tensor adj_hz_mid_imag,
    const torch::stable::Tensor& adj_hz_post_real, const torch::stable::Tensor& adj_hz_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy) {
  check_bloch_electric_to_h_groups(adj_hz_mid_real, adj_hz_mid_imag, adj_hz_post_real,
                                   adj_hz_post_imag, adj_ex_post_real, adj_ex_post_imag,
                                   adj_ey_post_real, adj_ey_post_imag, ex_curl, ey_curl,
                                   kBlochElectricToHNames[2]);
  FDTD_CHECK(bloch_stencil_matches(adj_hz_mid_real, adj_ex_post_real, 1),
             "Ex adjoint shape must match Hz Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hz_mid_real, adj_ey_post_real, 0),
             "Ey adjoint shape must match Hz Bloch stencil");
  check_spacing_vector(adj_ey_post_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(adj_ex_post_real, inv_dy, 1, "inv_dy");
  launch_reverse_electric_to_h_bloch<2>(
      adj_hz_mid_real, adj_hz_mid_imag, adj_hz_post_real, adj_hz_post_imag, adj_ex_post_real,
      adj_ex_post_imag, adj_ey_post_real, adj_ey_post_imag, ex_curl, ey_curl, phase_cos_x,
      phase_sin_x, phase_cos_y, phase_sin_y, inv_dx, inv_dy);
  check_kernel_launch();
}

// TF/SF line-sampling adjoints and the reverse auxiliary line.
#include "adjoint/line.cuh"

// Their launchers that hold checks of their own: the scalar and line sample adjoints and
// the reverse auxiliary line.
void accumulate_tfsf_scalar_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                const torch::stable::Tensor& adj_field_patch,
                                                const torch::stable::Tensor& coeff_patch,
                                                int64_t sample_index, double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  FDTD_CHECK(0 <= sample_index && sample_index < adj_aux_field.numel(),
             "sample_index is out of range");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int64_t n = adj_field_patch.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_synchronising_kernel<accumulate_tfsf_scalar_sample_adjoint_kernel>(
      linear_grid(n, kWideLinearThreads), dim3(kWideLinearThreads, 1, 1), 0, stream, n,
      i32(adj_field_patch.size(1)), i32(adj_field_patch.size(2)), sample_index,
      f32(component_scale), out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch));
  check_kernel_launch();
}

void accumulate_tfsf_line_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                              const torch::stable::Tensor& adj_field_patch,
                                              const torch::stable::Tensor& coeff_patch,
                                              const torch::stable::Tensor& sample_indices,
                                              int64_t sample_axis_code, double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  check_int32_vector(sample_indices, "sample_indices");
  check_same_cuda_device(adj_aux_field, sample_indices, "sample_indices");
  FDTD_CHECK(static_cast<uint64_t>(sample_axis_code) <= 2u, "sample_axis_code must be in [0, 3)");
  FDTD_CHECK(sample_indices.numel() == adj_field_patch.size(sample_axis_code),
             "sample_indices length must match the selected patch axis");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int32_t n0 = i32(adj_field_patch.size(0));
  const int32_t n1 = i32(adj_field_patch.size(1));
  const int32_t n2 = i32(adj_field_patch.size(2));
  const int64_t length = adj_aux_field.numel();
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid(u32(adj_field_patch.size(sample_axis_code)), 1, 1);
  const dim3 block(kLineSampleBlockX, kLineSampleBlockY, 1);
  dispatch_axis(sample_axis_code, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_synchronising_kernel<accumulate_tfsf_line_sample_adjoint_kernel<kAxis>>(
        grid, block, 0, stream, n0, n1, n2, f32(component_scale), out_f32(adj_aux_field),
        in_f32(adj_field_patch), in_f32(coeff_patch), sample_indices.const_data_ptr<int32_t>(),
        length);
  });
  check_kernel_launch();
}

void reverse_tfsf_auxiliary_electric_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_after,
                                          const torch::stable::Tensor& adj_electric_post,
                                          const torch::stable::Tensor& electric_decay,
                                          const torch::stable::Tensor& electric_curl,
                                          int64_t source_index) {
  check_vector(adj_electric_prev, "adj_electric_prev");
  check_matching_vector(adj_electric_prev, adj_electric_post, "adj_electric_post");
  check_matching_vector(adj_electric_prev, electric_decay, "electric_decay");
  check_matching_vector(adj_electric_prev, electric_curl, "electric_curl");
  check_vector(adj_magnetic_after, "adj_magnetic_after");
  check_same_cuda_device(adj_electric_prev, adj_magnetic_after, "adj_magnetic_after");
  FDTD_CHECK(adj_magnetic_after.numel() + 1 == adj_electric_prev.numel(),
             "adj_magnetic_after length must be electric length - 1");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t ne = adj_electric_prev.numel();
  const int64_t m = adj_magnetic_after.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_tfsf_auxiliary_electric_kernel>(
      linear_grid(m + 1, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, ne, m,
      source_index, out_f32(adj_electric_prev), out_f32(adj_magnetic_after),
      in_f32(adj_electric_post), in_f32(electric_decay), in_f32(electric_curl));
  check_kernel_launch();
}

void reverse_tfsf_auxiliary_magnetic_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_prev,
                                          const torch::stable::Tensor& adj_magnetic_after,
                                          const torch::stable::Tensor& magnetic_decay,
                                          const torch::stable::Tensor& magnetic_curl) {
  check_vector(adj_electric_prev, "adj_electric_prev");
  check_vector(adj_magnetic_prev, "adj_magnetic_prev");
  check_same_cuda_device(adj_electric_prev, adj_magnetic_prev, "adj_magnetic_prev");
  check_matching_vector(adj_magnetic_prev, adj_magnetic_after, "adj_magnetic_after");
  check_matching_vector(adj_magnetic_prev, magnetic_decay, "magnetic_decay");
  check_matching_vector(adj_magnetic_prev, magnetic_curl, "magnetic_curl");
  FDTD_CHECK(adj_magnetic_prev.numel() + 1 == adj_electric_prev.numel(),
             "adj_electric_prev length must be magnetic length + 1");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t ne = adj_electric_prev.numel();
  const int64_t m = adj_magnetic_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_tfsf_auxiliary_magnetic_kernel>(
      linear_grid(m + 1, kWideLinearThreads), dim3(kWideLinearThreads, 1, 1), 0, stream, ne, m,
      out_f32(adj_electric_prev), out_f32(adj_magnetic_prev), in_f32(adj_magnetic_after),
      in_f32(magnetic_decay), in_f32(magnetic_curl));
  check_kernel_launch();
}

// Collocated field square and its transpose.
#include "adjoint/collocation.cuh"

// Full-anisotropy curl adjoint.
#include "adjoint/aniso.cuh"

// Observer seed injection.
#include "adjoint/seeds.cuh"

// Its launchers.
void seed_inject_dense_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 4, "grad_real must be a contiguous 4D (entry, nx, ny, nz) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  FDTD_CHECK(grad_real.size(1) == adj_field.size(0) && grad_real.size(2) == adj_field.size(1) &&
                 grad_real.size(3) == adj_field.size(2),
             "grad_real spatial dims must match adj_field");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  check_same_cuda_device(adj_field, grad_imag, "grad_imag");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  check_same_cuda_device(adj_field, sin_pack, "sin_pack");
  if (entries == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const Shape3D fs = shape3d_of(adj_field);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = row_form_block3d();
  const dim3 grid = field_grid3d(adj_field.size(0), adj_field.size(1), adj_field.size(2),
                                 dim3(row_form_extent(block), block.y, block.z));
  launch_row_form_kernel<seed_inject_dense_kernel>(
      seed_work(adj_field.numel(), entries), grid, block, 0, stream, fs.n[0], fs.n[1], fs.n[2],
      i32(entries), i32(cos_pack.size(1)), i32(step), out_f32(adj_field), in_f32(grad_real),
      in_f32(grad_imag), in_f32(cos_pack), in_f32(sin_pack));
  check_kernel_launch();
}

void seed_inject_point_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& point_i,
                            const torch::stable::Tensor& point_j,
                            const torch::stable::Tensor& point_k,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 2, "grad_real must be a contiguous 2D (entry, point) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  check_int32_vector(point_i, "point_i");
  check_int32_vector(point_j, "point_j");
  check_int32_vector(point_k, "point_k");
  const int64_t points = grad_real.size(1);
  FDTD_CHECK(point_i.numel() == points, "point_i length must match the point gradient batch");
  FDTD_CHECK(point_j.numel() == points, "point_j length must match the point gradient batch");
  FDTD_CHECK(point_k.numel() == points, "point_k length must match the point gradient batch");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  check_same_cuda_device(adj_field, point_i, "point_i");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  if (entries == 0 || points == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const Shape3D fs = shape3d_of(adj_field);
  cudaStream_t stream = current_cuda_stream();
  const bool distinct_targets = point_targets_ascend(
      points, point_i.const_data_ptr<int32_t>(), point_j.const_data_ptr<int32_t>(),
      point_k.const_data_ptr<int32_t>(), u32(fs.n[0]), u32(fs.n[1]), u32(fs.n[2]));
  launch_row_form_kernel<seed_inject_point_kernel<int32_t>>(
      seed_work(points, entries), linear_grid(points, kLinearThreads),
      dim3(row_form_threads(kLinearThreads), 1, 1), 0, stream, i32(points), i32(entries),
      i32(cos_pack.size(1)), i32(step), u32(fs.n[0]), u32(fs.n[1]), u32(fs.n[2]),
      out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag), point_i.const_data_ptr<int32_t>(),
      point_j.const_data_ptr<int32_t>(), point_k.const_data_ptr<int32_t>(), in_f32(cos_pack),
      in_f32(sin_pack), distinct_targets);
  check_kernel_launch();
}

void seed_inject_plane_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t axis,
                            int64_t plane_index, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 3,
             "grad_real must be a contiguous 3D (entry, plane_h, plane_w) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be 0, 1, or 2");
  FDTD_CHECK(plane_index >= 0 && plane_index < adj_field.size(axis), "plane_index is out of range");
  const int64_t rows = plane_rows(axis, adj_field.size(0), adj_field.size(1), adj_field.size(2));
  const int64_t columns =
      plane_columns(axis, adj_field.size(0), adj_field.size(1), adj_field.size(2));
  FDTD_CHECK(grad_real.size(1) == rows && grad_real.size(2) == columns,
             "grad_real plane dims must match the selected plane");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  if (entries == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const uint32_t nx = u32(adj_field.size(0));
  const uint32_t ny = u32(adj_field.size(1));
  const uint32_t nz = u32(adj_field.size(2));
  const uint32_t a_extent = plane_columns(axis, nx, ny, nz);
  const uint32_t b_extent = plane_rows(axis, nx, ny, nz);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(row_form_threads(kPlaneSeedColumns), kPlaneSeedRows, 1);
  const dim3 grid((a_extent + kPlaneSeedColumns - 1) >> 6, (b_extent + kPlaneSeedRows - 1) >> 2, 1);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_row_form_kernel<seed_inject_plane_kernel<kAxis>>(
        seed_work(static_cast<int64_t>(a_extent) * b_extent, entries), grid, block, 0, stream, nx,
        ny, nz, i32(entries), i32(cos_pack.size(1)), i32(step), i32(plane_index),
        out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag), in_f32(cos_pack),
        in_f32(sin_pack));
  });
  check_kernel_launch();
}

// Difference adjoints and in-place accumulation.
#include "adjoint/differences.cuh"

// Their launchers.
void accumulate_forward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                          const torch::stable::Tensor& diff_grad, int64_t axis,
                                          const torch::stable::Tensor& inv_delta) {
  check_field(field_grad, "field_grad");
  check_field(diff_grad, "diff_grad");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be in [0, 3)");
  check_spacing_vector(diff_grad, inv_delta, axis, "inv_delta");
  fdtd_device_guard guard(field_grad.get_device_index());
  launch_accumulate_diff_adjoint<true>(field_grad, diff_grad, axis, inv_delta);
  check_kernel_launch();
}

void accumulate_backward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                           const torch::stable::Tensor& diff_grad, int64_t axis,
                                           const torch::stable::Tensor& inv_delta) {
  check_field(field_grad, "field_grad");
  check_field(diff_grad, "diff_grad");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be in [0, 3)");
  check_spacing_vector(diff_grad, inv_delta, axis, "inv_delta");
  fdtd_device_guard guard(field_grad.get_device_index());
  launch_accumulate_diff_adjoint<false>(field_grad, diff_grad, axis, inv_delta);
  check_kernel_launch();
}

void accumulate_in_place_cuda(torch::stable::Tensor dst, const torch::stable::Tensor& src) {
  check_float32_tensor(dst, "dst");
  check_contiguous_tensor(dst, "dst");
  check_float32_tensor(src, "src");
  check_contiguous_tensor(src, "src");
  check_same_cuda_device(dst, src, "src");
  FDTD_CHECK(src.numel() == dst.numel(), "src must match dst element count");
  fdtd_device_guard guard(dst.get_device_index());
  const int64_t n = dst.numel();
  if (n == 0) return;
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<accumulate_in_place_kernel>(linear_grid(n, kWideLinearThreads),
                                            dim3(kWideLinearThreads, 1, 1), 0, stream, n,
                                            out_f32(dst), in_f32(src));
  check_kernel_launch();
}

// Reverse CPML E step.
#include "adjoint/cpml_electric.cuh"

// Reverse CPML H step.
#include "adjoint/cpml_magnetic.cuh"

// Reverse CPML correction.
#include "adjoint/cpml_correction.cuh"

// Its launcher.
void reverse_cpml_correction_cuda(
    torch::stable::Tensor adj_psi_prev, torch::stable::Tensor adj_derivative,
    const torch::stable::Tensor& adj_field, const torch::stable::Tensor& adj_psi_post,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& b,
    const torch::stable::Tensor& c, const torch::stable::Tensor& inv_kappa, int64_t normal_axis,
    int64_t tangent_axis, int64_t tangent_low_mode, int64_t tangent_high_mode, double sign) {
  check_field(adj_psi_prev, "adj_psi_prev");
  check_matching_field(adj_psi_prev, adj_derivative, "adj_derivative");
  check_matching_field(adj_psi_prev, adj_field, "adj_field");
  check_matching_field(adj_psi_prev, adj_psi_post, "adj_psi_post");
  check_matching_field(adj_psi_prev, curl, "curl");
  check_vector(b, "b");
  check_matching_vector(b, c, "c");
  check_matching_vector(b, inv_kappa, "inv_kappa");
  FDTD_CHECK(static_cast<uint64_t>(normal_axis) <= 2u, "normal_axis must be 0, 1, or 2");
  FDTD_CHECK(static_cast<uint64_t>(tangent_axis) <= 2u, "tangent_axis must be 0, 1, or 2");
  check_spacing_vector(adj_psi_prev, b, normal_axis, "b");
  fdtd_device_guard guard(adj_psi_prev.get_device_index());
  const int64_t nx = adj_psi_prev.size(0), ny = adj_psi_prev.size(1), nz = adj_psi_prev.size(2);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(nx, ny, nz);
  dispatch_axis(normal_axis, [&](auto axis_c) {
    constexpr int kNormal = decltype(axis_c)::value;
    launch_kernel<reverse_cpml_correction_kernel<kNormal>>(
        shape.grid, shape.block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_psi_prev),
        out_f32(adj_derivative), in_f32(adj_field), in_f32(adj_psi_post), in_f32(curl), in_f32(b),
        in_f32(c), in_f32(inv_kappa), i32(tangent_axis), i32(tangent_low_mode),
        i32(tangent_high_mode), f32(sign));
  });
  check_kernel_launch();
}

// Reverse dispersive recursions.
#include "adjoint/dispersive.cuh"
