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

// Grid x runs over z (the contiguous index), y over y and z over x.
dim3 field_grid3d(int64_t nx, int64_t ny, int64_t nz, dim3 block) {
  const int64_t bx = block.x;
  const int64_t by = block.y;
  const int64_t bz = block.z;
  return dim3(static_cast<uint32_t>((nz + bx - 1) / bx), static_cast<uint32_t>((ny + by - 1) / by),
              static_cast<uint32_t>((nx + bz - 1) / bz));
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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(adj_field.size(0), adj_field.size(1), adj_field.size(2), block);
  launch_kernel<seed_inject_dense_kernel>(grid, block, 0, stream, fs.n[0], fs.n[1], fs.n[2],
                                          i32(entries), i32(cos_pack.size(1)), i32(step),
                                          out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag),
                                          in_f32(cos_pack), in_f32(sin_pack));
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
  launch_kernel<seed_inject_point_kernel<int32_t>>(
      linear_grid(points, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, i32(points),
      i32(entries), i32(cos_pack.size(1)), i32(step), u32(fs.n[0]), u32(fs.n[1]), u32(fs.n[2]),
      out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag), point_i.const_data_ptr<int32_t>(),
      point_j.const_data_ptr<int32_t>(), point_k.const_data_ptr<int32_t>(), in_f32(cos_pack),
      in_f32(sin_pack));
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
  const dim3 block(kPlaneSeedColumns, kPlaneSeedRows, 1);
  const dim3 grid((a_extent + kPlaneSeedColumns - 1) >> 6, (b_extent + kPlaneSeedRows - 1) >> 2, 1);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<seed_inject_plane_kernel<kAxis>>(
        grid, block, 0, stream, nx, ny, nz, i32(entries), i32(cos_pack.size(1)), i32(step),
        i32(plane_index), out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag),
        in_f32(cos_pack), in_f32(sin_pack));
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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<reverse_cpml_correction_kernel>(
      grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_psi_prev),
      out_f32(adj_derivative), in_f32(adj_field), in_f32(adj_psi_post), in_f32(curl), in_f32(b),
      in_f32(c), in_f32(inv_kappa), i32(normal_axis), i32(tangent_axis), i32(tangent_low_mode),
      i32(tangent_high_mode), f32(sign));
  check_kernel_launch();
}

// Reverse dispersive recursions.
#include "adjoint/dispersive.cuh"

// The reverse CPML E family, last here until it moves to adjoint/cpml_electric.cuh, whose
// include goes after adjoint/differences.cuh, its place in the order.

// ---------------------------------------------------------------------------------------
// Reverse CPML E step: reverse_electric_component_e{x,y,z}_cpml[_conductive|_kerr],
// reverse_electric_component_cpml_nonlinear
// ---------------------------------------------------------------------------------------

namespace {

using stable_tensor = torch::stable::Tensor;

// The tensors of one reverse CPML E step that every policy shares, in kernel order.
struct reverse_cpml_tensors {
  stable_tensor& adj_prev;
  stable_tensor& adj_psi_pos_prev;
  stable_tensor& adj_psi_neg_prev;
  stable_tensor& adj_d_pos;
  stable_tensor& adj_d_neg;
  const fdtd_tensor& adj_post;
  const fdtd_tensor& adj_psi_pos_post;
  const fdtd_tensor& adj_psi_neg_post;
  const fdtd_tensor& psi_pos;
  const fdtd_tensor& psi_neg;
  const fdtd_tensor& b_pos;
  const fdtd_tensor& c_pos;
  const fdtd_tensor& inv_kappa_pos;
  const fdtd_tensor& b_neg;
  const fdtd_tensor& c_neg;
  const fdtd_tensor& inv_kappa_neg;
  const fdtd_tensor& h_pos_mid;
  const fdtd_tensor& h_neg_mid;
  const fdtd_tensor& inv_pos;
  const fdtd_tensor& inv_neg;
};

// The mends of the reverse CPML E step, after the checks of each launcher: every vector
// covers the component along its axis and each H partner covers the samples the computed
// nodes read.
void check_reverse_cpml_coverage(const reverse_cpml_tensors& t, int32_t component) {
  const int axis = reverse_component_axis(component);
  const int pos = (axis + 1) % 3, neg = (axis + 2) % 3;
  check_cpml_vector_coverage(t.adj_prev, t.b_pos, pos, "b_pos");
  check_cpml_vector_coverage(t.adj_prev, t.b_neg, neg, "b_neg");
  check_partner_coverage(t.adj_prev, t.h_pos_mid, pos, "h_pos_mid");
  check_partner_coverage(t.adj_prev, t.h_neg_mid, neg, "h_neg_mid");
}

// Checks shared by the linear, conductive and Kerr launchers after their node-shaped groups.
void check_reverse_cpml_vectors_and_partners(const reverse_cpml_tensors& t) {
  check_vector(t.b_pos, "b_pos");
  check_matching_vector(t.b_pos, t.c_pos, "c_pos");
  check_matching_vector(t.b_pos, t.inv_kappa_pos, "inv_kappa_pos");
  check_vector(t.b_neg, "b_neg");
  check_matching_vector(t.b_neg, t.c_neg, "c_neg");
  check_matching_vector(t.b_neg, t.inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(t.b_pos, t.inv_pos, "inv_pos");
  check_matching_vector(t.b_neg, t.inv_neg, "inv_neg");
  check_field(t.h_pos_mid, "h_pos_mid");
  check_field(t.h_neg_mid, "h_neg_mid");
}

// `c ? a : b` of a policy's per-node choices. The host build selects the bits, so that GCC
// sees no branch: of a conditional expression, its partial redundancy elimination takes the
// operations on the result into both arms (dt / floor on the floored one), where the row's
// lanes can no longer if-convert them (Note [Host vector lanes]). The device keeps the
// conditional expression.
__device__ __forceinline__ float policy_select(bool c, float a, float b) {
  if constexpr (kRowForms) {
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    return __builtin_bit_cast(
        float, (__builtin_bit_cast(uint32_t, a) & m) | (__builtin_bit_cast(uint32_t, b) & ~m));
  } else {
    return c ? a : b;
  }
}

// Eps-gradient policies of the reverse CPML E step.
//
// Each policy is a small record passed to the kernel by value: the per-node tensors it reads,
// its scalars, its gradient outputs and one fill value per output. At a computed node `load`
// reads the node's inputs into registers (issued with the kernel's other loads, so none of
// them waits behind the division's slow-path branch) and `evaluate` gives the curl
// coefficient, the prior-value adjoint and the gradient values from them; `fill` gives the
// gradient values of a held or zeroed node, and `store` writes either.

// Coefficients that do not depend on the field; curl varies as 1/eps.
struct LinearEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ eps;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    v.coef = in.curl;
    v.adj_prev = adj_post * in.decay;
    const float adj_curl = adj_post * in.curl;
    v.grad_eps = (curl_cpml * (-adj_curl)) / in.eps;
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Conductive medium: decay and curl both depend on eps through the per-node loss factor
// `half` of the operators (half_loss here, as `half` would shadow CUDA's half type).
struct ConductiveEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ half_loss;
  const float* __restrict__ e_prev;
  const float* __restrict__ eps;
  float dt;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float half_loss;
    float e_prev;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(half_loss + x), __ldg(e_prev + x),
                  __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float c = in.curl;
    const float h = in.half_loss;
    v.coef = c;
    v.adj_prev = adj_post * in.decay;
    const float h1 = h + 1.0f;
    const float h2 = h + h;
    const float a = (c * h2) / (dt * h1);
    const float b = c / (in.eps * h1);
    v.grad_eps = adj_post * ((in.e_prev * a) - (curl_cpml * b));
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Kerr medium: the curl coefficient decay*dt/eps_eff with eps_eff = eps + eps0*chi3*fsq,
// floored at eps0*1e-12; a floored node contributes no eps gradient.
struct KerrEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi3;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi3;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi3_fill;
  float g_fsq_fill;

  struct inputs {
    float decay;
    float eps;
    float chi3;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi3;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(eps + x), __ldg(chi3 + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float d = in.decay;
    const float s = in.fsq;
    const float k3 = in.chi3;
    const float floor = eps0 * 1e-12f;
    const float eps_eff = fmaf(s, eps0 * k3, in.eps);
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    v.coef = d * (dt / eps_limited);
    v.adj_prev = adj_post * d;
    // Formed before the select: a float operation under a select's arm keeps the host
    // build's lanes from if-converting the row (see Note [Host vector lanes]).
    const float grad_eps_kept = (adj_post * curl_cpml) * ((-v.coef) / eps_eff);
    v.grad_eps = policy_select(floored, 0.0f, grad_eps_kept);
    v.grad_chi3 = s * (eps0 * v.grad_eps);
    v.g_fsq = k3 * (eps0 * v.grad_eps);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f, 0.0f, grad_eps_fill, grad_chi3_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi3[x] = v.grad_chi3;
    g_fsq[x] = v.g_fsq;
  }
};

// Second/third-order medium with two-photon absorption and static conductivity: both
// coefficients are recomputed from the field before the step, and the chi2 product adds a
// path from the component itself into its prior-value adjoint.
struct NonlinearEpsGradPolicy {
  const float* __restrict__ e_prev;
  const float* __restrict__ external_decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi2;
  const float* __restrict__ chi3;
  const float* __restrict__ tpa;
  const float* __restrict__ sigma_static;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi2;
  float* __restrict__ grad_chi3;
  float* __restrict__ grad_tpa;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi2_fill;
  float grad_chi3_fill;
  float grad_tpa_fill;
  float g_fsq_fill;

  struct inputs {
    float e_prev;
    float external_decay;
    float eps;
    float chi2;
    float chi3;
    float tpa;
    float sigma_static;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi2;
    float grad_chi3;
    float grad_tpa;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(e_prev + x),       __ldg(external_decay + x),
                  __ldg(eps + x),          __ldg(chi2 + x),
                  __ldg(chi3 + x),         __ldg(tpa + x),
                  __ldg(sigma_static + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float ext = in.external_decay;
    const float e = in.e_prev;
    const float k2 = in.chi2;
    const float k3 = in.chi3;
    const float s = in.fsq;
    const float t = in.tpa;
    const float eps_eff = fmaf(eps0, fmaf(e, k2, s * k3), in.eps);
    const float floor = eps0 * 1e-12f;
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    const float sigma_eff = fmaf(s, t, in.sigma_static);
    const bool negative = sigma_eff < 0.0f;
    // Each choice's values formed before it, as in KerrEpsGradPolicy.
    const float half_sigma = sigma_eff * 0.5f;
    const float loss = dt * policy_select(negative, 0.0f, half_sigma);
    const float den = eps_limited + loss;
    const float decay_total = (ext * (eps_limited - loss)) / den;
    v.coef = (ext * dt) / den;
    const float A = adj_post * e;
    const float B = adj_post * curl_cpml;
    const float r = 1.0f / (den * den);
    const float grad_eps_kept = A * (((ext + ext) * loss) * r) - B * ((ext * dt) * r);
    const float grad_eps_eff = policy_select(floored, 0.0f, grad_eps_kept);
    const float grad_sigma_kept =
        ((eps_limited * (ext * dt)) * r) * (-A) - B * ((dt * ((ext * 0.5f) * dt)) * r);
    const float grad_sigma_eff = policy_select(negative, 0.0f, grad_sigma_kept);
    const float q = eps0 * grad_eps_eff;
    v.grad_eps = grad_eps_eff;
    v.grad_chi2 = e * q;
    v.grad_chi3 = s * q;
    v.grad_tpa = s * grad_sigma_eff;
    v.g_fsq = fmaf(q, k3, grad_sigma_eff * t);
    v.adj_prev = fmaf(adj_post, decay_total, q * k2);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f,           0.0f,          grad_eps_fill, grad_chi2_fill,
                  grad_chi3_fill, grad_tpa_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi2[x] = v.grad_chi2;
    grad_chi3[x] = v.grad_chi3;
    grad_tpa[x] = v.grad_tpa;
    g_fsq[x] = v.g_fsq;
  }
};

// What one derivative axis makes of a node at index w of extent n, as flags: zeroed or held
// by the face class's rules (line_zeroes, line_holds in face_class.h) at the node's position
// on the axis, an interior index leaving it computed (no flag). On an axis of extent 1 only
// the low code counts: the node is taken as at the low end alone. Integer arithmetic, no
// branch and no aggregate: a block row's class along z is then a per-lane select on the host
// build (see Note [Host vector lanes]).
enum : uint32_t { kReverseZeroed = 1u, kReverseHeld = 2u };

__device__ __forceinline__ uint32_t reverse_face_flags(uint32_t w, uint32_t n, int32_t low_code,
                                                       int32_t high_code) {
  const line_position p{w == 0, static_cast<bool>((w != 0) & (w + 1 == n))};
  return (line_zeroes(p, low_code, high_code) ? kReverseZeroed : 0u) |
         (line_holds(p, low_code, high_code) ? kReverseHeld : 0u);
}

// Spacing-scaled backward difference of an H partner at a node. A node on a face of the axis
// (computed only with a face code that neither holds nor zeroes it) has one of its two H
// samples outside the partner, so the difference across that face is taken as zero, as the
// forward update does for a dropped-difference face; its adjoint is then zero as well. The
// samples are read without a branch (predicated on the face test, which depends on the node's
// index alone), so they are in flight with the node's other loads; the spacing entry `inv`
// is read with the node's profile entries, at every node.
struct partner_samples {
  float upper;
  float lower;
  float inv;
};

__device__ __forceinline__ partner_samples load_partner(const float* __restrict__ h, int64_t upper,
                                                        int64_t step, bool on_face, float inv) {
  partner_samples s{0.0f, 0.0f, inv};
  if (!on_face) {
    s.upper = __ldg(h + upper);
    s.lower = __ldg(h + upper - step);
  }
  return s;
}

__device__ __forceinline__ float partner_difference(const partner_samples& s, bool on_face) {
  if (on_face) return 0.0f;
  return (s.upper - s.lower) * s.inv;
}

// Host row form of the reverse CPML E kernel (kRowForms): a row's choices as uint32 masks,
// all ones where a value is kept, formed before the row guard. GCC 12 vectorises a bitwise
// and with such a mask, where a float select on a row-invariant bool stays scalar (Note [Host
// vector lanes]).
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
// else from `readable` on (elements the row reads anyway), for a face row whose samples lie
// outside the partner and whose difference the mask then drops. Chosen by a mask, as
// z_line_ends chooses its line (face_lines.h).
__device__ __forceinline__ const float* lane_samples(const float* h, int64_t offset,
                                                     const float* readable, uint32_t keep) {
  const uintptr_t m = static_cast<uintptr_t>(0) - static_cast<uintptr_t>(keep & 1u);
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(h) + static_cast<uintptr_t>(offset) * sizeof(float);
  return reinterpret_cast<const float*>((at & m) | (reinterpret_cast<uintptr_t>(readable) & ~m));
}

// reverse_face_flags for the host row form, at a row's index along x or y. Not inlined and
// without side effects (const), so GCC hoists the call out of the row's loop as one value;
// inlined, its tests are branches the loop unswitcher spends its three levels on, and the
// lanes keep their control flow.
__attribute__((const, noinline)) __device__ uint32_t reverse_row_face_flags(uint32_t w, uint32_t n,
                                                                            int32_t low_code,
                                                                            int32_t high_code) {
  return reverse_face_flags(w, n, low_code, high_code);
}

// Transpose of one full-psi CPML update of E component kAxis, whose forward curl term is
// recomputed from psi before the step and the half-step H; the policy supplies the curl
// coefficient, the prior-value adjoint and the parameter gradients. A held or zeroed node
// stores the pass-through values on a branch of its own (which keeps the GPU's loads in one
// round).
//
// The host build (kRowForms) runs a block row as vector lanes: with a derivative axis along z,
// thread t of the row takes node (t + 1) mod nz, so the z line's two end nodes are the row's
// last two threads and one bound on threadIdx.x (threads below nz - 2) splits the row's loop
// into lanes with no z face at all and a tail of end nodes, each tested as the device tests
// it. The faces of x and y are the same for the whole row: its class and what it keeps of
// each difference are worked out before the row guard, as masks, and the lanes test only
// the class (held or zeroed rows store their pass-through values on a loop of their own).
// Each node runs the same operations in the same order either way (Note [Host vector
// lanes]).
template <int kAxis, typename Policy>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t pos_ny, int32_t pos_nz, int32_t neg_ny,
    int32_t neg_nz, float* __restrict__ adj_prev, float* __restrict__ adj_psi_pos_prev,
    float* __restrict__ adj_psi_neg_prev, float* __restrict__ adj_d_pos,
    float* __restrict__ adj_d_neg, const float* __restrict__ adj_post,
    const float* __restrict__ adj_psi_pos_post, const float* __restrict__ adj_psi_neg_post,
    Policy policy, const float* __restrict__ psi_pos, const float* __restrict__ psi_neg,
    const float* __restrict__ b_pos, const float* __restrict__ c_pos,
    const float* __restrict__ inv_kappa_pos, const float* __restrict__ b_neg,
    const float* __restrict__ c_neg, const float* __restrict__ inv_kappa_neg,
    const float* __restrict__ h_pos_mid, const float* __restrict__ h_neg_mid,
    const float* __restrict__ inv_pos, const float* __restrict__ inv_neg, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  // The first code pair belongs to the lower derivative axis.
  constexpr bool kPosFirst = kPos < kNeg;
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  // The row guard, the row's profile and spacing entries, then the z test (Note [Host vector
  // lanes]); the host build reads the row's part at the row clamped into the component, before
  // its guard, so that every read of it leaves the lanes without a branch.
  if constexpr (!kRowForms) {
    if (i >= size[0] || j >= size[1]) return;
  }
  const uint32_t ri = kRowForms ? min(i, size[0] - 1u) : i;
  const uint32_t rj = kRowForms ? min(j, size[1] - 1u) : j;
  const float row_bp = row_factor<kPos>(b_pos, ri, rj), row_cp = row_factor<kPos>(c_pos, ri, rj);
  const float row_kp = row_factor<kPos>(inv_kappa_pos, ri, rj);
  const float row_ip = row_factor<kPos>(inv_pos, ri, rj);
  const float row_bn = row_factor<kNeg>(b_neg, ri, rj), row_cn = row_factor<kNeg>(c_neg, ri, rj);
  const float row_kn = row_factor<kNeg>(inv_kappa_neg, ri, rj);
  const float row_in = row_factor<kNeg>(inv_neg, ri, rj);

  // Node k of the row, every face tested at the node.
  const auto node = [&](uint32_t k) __attribute__((always_inline)) {
    const uint32_t index[3] = {i, j, k};
    const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
    const uint32_t u = index[kPos], nu = size[kPos];
    const uint32_t v = index[kNeg], nv = size[kNeg];

    // Zeroed wins over held at a node on faces of both axes.
    const uint32_t flags = reverse_face_flags(u, nu, kPosFirst ? first_low : second_low,
                                              kPosFirst ? first_high : second_high) |
                           reverse_face_flags(v, nv, kPosFirst ? second_low : first_low,
                                              kPosFirst ? second_high : first_high);
    const bool zeroed = (flags & kReverseZeroed) != 0u;
    const bool computed = flags == 0u;

    const float a_post = __ldg(adj_post + x);
    const float a_psi_pos = __ldg(adj_psi_pos_post + x);
    const float a_psi_neg = __ldg(adj_psi_neg_post + x);
    if (!computed) {
      adj_prev[x] = zeroed ? 0.0f : a_post;
      policy.store(x, policy.fill());
      adj_psi_pos_prev[x] = a_psi_pos;
      adj_psi_neg_prev[x] = a_psi_neg;
      adj_d_pos[x] = 0.0f;
      adj_d_neg[x] = 0.0f;
      return;
    }

    // H partners in their own Yee shapes, at the node's index along axis 0.
    const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
    const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
    const int64_t pos_at = (static_cast<int64_t>(i) * ps1 + j) * ps2 + k;
    const int64_t neg_at = (static_cast<int64_t>(i) * ns1 + j) * ns2 + k;
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const bool pos_face = line_end(u, nu);
    const bool neg_face = line_end(v, nv);
    const partner_samples h_pos =
        load_partner(h_pos_mid, pos_at, pos_step, pos_face, node_factor<kPos>(row_ip, inv_pos, u));
    const partner_samples h_neg =
        load_partner(h_neg_mid, neg_at, neg_step, neg_face, node_factor<kNeg>(row_in, inv_neg, v));
    const float bp = node_factor<kPos>(row_bp, b_pos, u), cp = node_factor<kPos>(row_cp, c_pos, u);
    const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, u);
    const float bn = node_factor<kNeg>(row_bn, b_neg, v), cn = node_factor<kNeg>(row_cn, c_neg, v);
    const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, v);
    const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
    const typename Policy::inputs pin = policy.load(x);
    const float d_pos = partner_difference(h_pos, pos_face);
    const float d_neg = partner_difference(h_neg, neg_face);

    const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
    const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
    const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

    const typename Policy::values pv = policy.evaluate(pin, a_post, curl_cpml);
    const float adj_curl = a_post * pv.coef;
    const float adj_psi_pos_new = a_psi_pos + adj_curl;
    const float adj_psi_neg_new = a_psi_neg - adj_curl;
    const float out_psi_pos = bp * adj_psi_pos_new;
    const float out_psi_neg = bn * adj_psi_neg_new;
    const float out_d_pos = pos_face ? 0.0f : fmaf(kp, adj_curl, cp * adj_psi_pos_new);
    const float out_d_neg = neg_face ? 0.0f : cn * adj_psi_neg_new - kn * adj_curl;

    adj_prev[x] = pv.adj_prev;
    policy.store(x, pv);
    adj_psi_pos_prev[x] = out_psi_pos;
    adj_psi_neg_prev[x] = out_psi_neg;
    adj_d_pos[x] = out_d_pos;
    adj_d_neg[x] = out_d_neg;
  };

  if constexpr (!kRowForms) {
    if (t >= size[2]) return;
    node(t);
  } else {
    constexpr bool kZLine = kPos == 2 || kNeg == 2;
    const uint32_t rindex[3] = {ri, rj, 0u};
    // The row's class on the faces of x and y, and what it keeps of each difference, as masks
    // (all ones: kept); a lane is never an end node of a z line.
    const uint32_t row_flags =
        (kPos != 2
             ? reverse_row_face_flags(rindex[kPos], size[kPos], kPosFirst ? first_low : second_low,
                                      kPosFirst ? first_high : second_high)
             : 0u) |
        (kNeg != 2
             ? reverse_row_face_flags(rindex[kNeg], size[kNeg], kPosFirst ? second_low : first_low,
                                      kPosFirst ? second_high : first_high)
             : 0u);
    const uint32_t computed = lane_mask(row_flags == 0u);
    const uint32_t pass_keep = lane_mask((row_flags & kReverseZeroed) == 0u);
    const uint32_t pos_keep = lane_mask(kPos == 2 || !line_end(rindex[kPos], size[kPos]));
    const uint32_t neg_keep = lane_mask(kNeg == 2 || !line_end(rindex[kNeg], size[kNeg]));
    const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
    const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
    const int64_t row_x = (static_cast<int64_t>(ri) * size[1] + rj) * size[2];
    const int64_t pos_row = (static_cast<int64_t>(ri) * ps1 + rj) * ps2;
    const int64_t neg_row = (static_cast<int64_t>(ri) * ns1 + rj) * ns2;
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const float* __restrict__ const pos_upper =
        lane_samples(h_pos_mid, pos_row, adj_post + row_x, pos_keep);
    const float* __restrict__ const pos_lower =
        lane_samples(h_pos_mid, pos_row - pos_step, adj_post + row_x, pos_keep);
    const float* __restrict__ const neg_upper =
        lane_samples(h_neg_mid, neg_row, adj_post + row_x, neg_keep);
    const float* __restrict__ const neg_lower =
        lane_samples(h_neg_mid, neg_row - neg_step, adj_post + row_x, neg_keep);
    // Thread t of the row runs node t + 1 along a z line (below nz - 2 here), else node t; a
    // row outside the component has no lanes. One bound on threadIdx.x, formed without a
    // branch: the loop over the row is split at it, and no test is left to unswitch but the
    // row's class.
    const bool row_inside = (i < size[0]) & (j < size[1]);
    const uint32_t lanes = !kZLine ? size[2] : (size[2] >= 2 ? size[2] - 2 : 0u);
    const uint32_t start = blockIdx.x * blockDim.x;
    const uint32_t bound = (lanes - start) & lane_mask(row_inside & (start < lanes));
    if (threadIdx.x < bound) {
      const uint32_t k = kZLine ? t + 1 : t;
      const int64_t x = row_x + k;
      const float a_post = __ldg(adj_post + x);
      const float a_psi_pos = __ldg(adj_psi_pos_post + x);
      const float a_psi_neg = __ldg(adj_psi_neg_post + x);
      const float ip = node_factor<kPos>(row_ip, inv_pos, k);
      const float in = node_factor<kNeg>(row_in, inv_neg, k);
      const float bp = node_factor<kPos>(row_bp, b_pos, k),
                  cp = node_factor<kPos>(row_cp, c_pos, k);
      const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, k);
      const float bn = node_factor<kNeg>(row_bn, b_neg, k),
                  cn = node_factor<kNeg>(row_cn, c_neg, k);
      const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, k);
      const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
      const typename Policy::inputs pin = policy.load(x);
      const float d_pos = lane_keep((__ldg(pos_upper + k) - __ldg(pos_lower + k)) * ip, pos_keep);
      const float d_neg = lane_keep((__ldg(neg_upper + k) - __ldg(neg_lower + k)) * in, neg_keep);

      const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
      const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
      const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

      const typename Policy::values pv = policy.evaluate(pin, a_post, curl_cpml);
      const float adj_curl = a_post * pv.coef;
      const float adj_psi_pos_new = a_psi_pos + adj_curl;
      const float adj_psi_neg_new = a_psi_neg - adj_curl;
      // A held or zeroed row stores its pass-through values instead, chosen by the row's
      // mask: no branch is left in the lanes, whose loop may be too large for GCC to unswitch.
      adj_prev[x] = lane_either(pv.adj_prev, lane_keep(a_post, pass_keep), computed);
      policy.store(x, lane_either(pv, policy.fill(), computed));
      adj_psi_pos_prev[x] = lane_either(bp * adj_psi_pos_new, a_psi_pos, computed);
      adj_psi_neg_prev[x] = lane_either(bn * adj_psi_neg_new, a_psi_neg, computed);
      adj_d_pos[x] = lane_keep(fmaf(kp, adj_curl, cp * adj_psi_pos_new), pos_keep & computed);
      adj_d_neg[x] = lane_keep(cn * adj_psi_neg_new - kn * adj_curl, neg_keep & computed);
      return;
    }
    // The z line's end nodes, each tested as the device tests it.
    if (kZLine && row_inside && t < size[2]) node(t + 1 < size[2] ? t + 1 : 0u);
  }
}

// Face codes of a reverse CPML E step, named after the derivative axes of `component`.
transposed_faces component_faces(int32_t component, int64_t first_low, int64_t first_high,
                                 int64_t second_low, int64_t second_high) {
  const int axis = reverse_component_axis(component);
  return axis_faces(low_other_axis(axis), high_other_axis(axis), first_low, first_high, second_low,
                    second_high);
}

// Launches the reverse CPML E kernel of `component` with `policy` over a validated set of
// tensors, once no face code is one the step cannot transpose.
template <typename Policy>
void launch_reverse_electric_component_cpml_with_rule(int32_t component, const Policy& policy,
                                                      const reverse_cpml_tensors& t,
                                                      const transposed_faces& faces) {
  check_transposed_faces(faces);
  fdtd_device_guard guard(t.adj_prev.get_device_index());
  const int64_t nx = t.adj_prev.size(0), ny = t.adj_prev.size(1), nz = t.adj_prev.size(2);
  const int32_t pos_ny = i32(t.h_pos_mid.size(1));
  const int32_t pos_nz = i32(t.h_pos_mid.size(2));
  const int32_t neg_ny = i32(t.h_neg_mid.size(1));
  const int32_t neg_nz = i32(t.h_neg_mid.size(2));
  cudaStream_t stream = current_cuda_stream();
  // The host build runs a whole z line of 128 nodes as one block row: its lanes' run-time
  // alias checks (over a hundred, one set per row) and its tail then come once per line
  // rather than once per 32 nodes (one thread, 128^3: 10.3 -> 4.5 ns per cell for ex).
  const dim3 block = kRowForms ? dim3(128, 2, 1) : field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  dispatch_axis(component, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_electric_component_cpml_kernel<kAxis, Policy>>(
        grid, block, 0, stream, i32(nx), i32(ny), i32(nz), pos_ny, pos_nz, neg_ny, neg_nz,
        out_f32(t.adj_prev), out_f32(t.adj_psi_pos_prev), out_f32(t.adj_psi_neg_prev),
        out_f32(t.adj_d_pos), out_f32(t.adj_d_neg), in_f32(t.adj_post), in_f32(t.adj_psi_pos_post),
        in_f32(t.adj_psi_neg_post), policy, in_f32(t.psi_pos), in_f32(t.psi_neg), in_f32(t.b_pos),
        in_f32(t.c_pos), in_f32(t.inv_kappa_pos), in_f32(t.b_neg), in_f32(t.c_neg),
        in_f32(t.inv_kappa_neg), in_f32(t.h_pos_mid), in_f32(t.h_neg_mid), in_f32(t.inv_pos),
        in_f32(t.inv_neg), i32(faces.codes[0]), i32(faces.codes[1]), i32(faces.codes[2]),
        i32(faces.codes[3]));
  });
  check_kernel_launch();
}

}  // namespace

void launch_reverse_electric_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const LinearEpsGradPolicy policy{in_f32(decay), in_f32(curl), in_f32(eps), out_f32(grad_eps),
                                   0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, half_loss, "half");
  check_matching_field(adj_prev, e_prev, "e_prev");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const ConductiveEpsGradPolicy policy{in_f32(decay),     in_f32(curl), in_f32(half_loss),
                                       in_f32(e_prev),    in_f32(eps),  f32(dt),
                                       out_f32(grad_eps), 0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_kerr(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi3, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t first_low_mode, int64_t first_high_mode,
    int64_t second_low_mode, int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, grad_chi3, "grad_chi3");
  check_matching_field(adj_prev, g_fsq, "g_fsq");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, chi3, "chi3");
  check_matching_field(adj_prev, fsq, "fsq");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const KerrEpsGradPolicy policy{
      in_f32(decay),     in_f32(eps),        in_f32(chi3),   in_f32(fsq), f32(dt), f32(eps0),
      out_f32(grad_eps), out_f32(grad_chi3), out_f32(g_fsq), 0.0f,        0.0f,    0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void reverse_electric_component_ex_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz, y_low_mode,
      y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx, x_low_mode,
      x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy, x_low_mode,
      x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_ex_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz,
      y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx,
      x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy,
      x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_ex_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      0, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid,
      inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      1, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid,
      inv_dz, inv_dx, x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      2, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid,
      inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_cpml_nonlinear_cuda(
    int64_t component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi2, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor grad_tpa, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& e_prev,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t low_mode_a, int64_t high_mode_a,
    int64_t low_mode_b, int64_t high_mode_b) {
  // One display name for every node-shaped tensor.
  const char* const name = "nonlinear tensor";
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, name);
  check_matching_field(adj_prev, grad_chi2, name);
  check_matching_field(adj_prev, grad_chi3, name);
  check_matching_field(adj_prev, grad_tpa, name);
  check_matching_field(adj_prev, g_fsq, name);
  check_matching_field(adj_prev, adj_psi_pos_prev, name);
  check_matching_field(adj_prev, adj_psi_neg_prev, name);
  check_matching_field(adj_prev, adj_d_pos, name);
  check_matching_field(adj_prev, adj_d_neg, name);
  check_matching_field(adj_prev, adj_post, name);
  check_matching_field(adj_prev, adj_psi_pos_post, name);
  check_matching_field(adj_prev, adj_psi_neg_post, name);
  check_matching_field(adj_prev, e_prev, name);
  check_matching_field(adj_prev, external_decay, name);
  check_matching_field(adj_prev, eps, name);
  check_matching_field(adj_prev, chi2, name);
  check_matching_field(adj_prev, chi3, name);
  check_matching_field(adj_prev, tpa, name);
  check_matching_field(adj_prev, sigma_static, name);
  check_matching_field(adj_prev, fsq, name);
  check_matching_field(adj_prev, psi_pos, name);
  check_matching_field(adj_prev, psi_neg, name);
  check_vector(b_pos, "b_pos");
  check_matching_vector(b_pos, c_pos, "c_pos");
  check_matching_vector(b_pos, inv_kappa_pos, "inv_kappa_pos");
  check_matching_vector(b_pos, inv_pos, "inv_pos");
  check_vector(b_neg, "b_neg");
  check_matching_vector(b_neg, c_neg, "c_neg");
  check_matching_vector(b_neg, inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(b_neg, inv_neg, "inv_neg");
  check_field(h_pos_mid, "h_pos_mid");
  check_field(h_neg_mid, "h_neg_mid");
  const int32_t selected = i32(component);
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_coverage(t, selected);
  const NonlinearEpsGradPolicy policy{in_f32(e_prev),
                                      in_f32(external_decay),
                                      in_f32(eps),
                                      in_f32(chi2),
                                      in_f32(chi3),
                                      in_f32(tpa),
                                      in_f32(sigma_static),
                                      in_f32(fsq),
                                      f32(dt),
                                      f32(eps0),
                                      out_f32(grad_eps),
                                      out_f32(grad_chi2),
                                      out_f32(grad_chi3),
                                      out_f32(grad_tpa),
                                      out_f32(g_fsq),
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f};
  const transposed_faces faces{{low_mode_a, high_mode_a, low_mode_b, high_mode_b},
                               {"low_mode_a", "high_mode_a", "low_mode_b", "high_mode_b"}};
  launch_reverse_electric_component_cpml_with_rule(selected, policy, t, faces);
}
