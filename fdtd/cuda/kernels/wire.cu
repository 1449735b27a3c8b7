// Thin-wire network coupled to the E field: each segment samples its EMF from E, the circuit
// step advances segment currents and node charges, and the currents are deposited back into
// E. Every kernel exists in single and double precision, chosen by the call's reference
// tensor.
//
// The network arrives as flat tensors whose index values the host cannot see without waiting
// for the device, so the kernels decide on the device: an entry range is cut to the entries
// that exist, and a node, segment or element index outside its tensor contributes nothing.
// Within those bounds the results are those of the plain walk over the lists.
//
// Reading order: launch shape, checkers and the list walking helpers, then the EMF sample,
// the circuit state update and the current deposit, each kernel with its launcher.
#include "wire.h"

#include "../dispatch.h"
#include "../launch.h"
#include "../tensors.h"

namespace {

using torch::headeronly::ScalarType;

constexpr unsigned int kWireThreads = 256;

// Element counts of the three E components; an element offset is used only below its count.
struct WireFieldSizes {
  int64_t ex;
  int64_t ey;
  int64_t ez;
};

// One thread per owner in blocks of 256. A count too large for the grid saturates, so the
// launch is rejected instead of covering only part of the owners.
dim3 wire_grid(int64_t count) {
  const int64_t blocks = (count + kWireThreads - 1) / kWireThreads;
  return dim3(blocks > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(blocks), 1, 1);
}

WireFieldSizes wire_field_sizes(const fdtd_tensor& ex, const fdtd_tensor& ey,
                                const fdtd_tensor& ez) {
  return WireFieldSizes{ex.numel(), ey.numel(), ez.numel()};
}

bool is_wire_scalar_type(ScalarType type) {
  return type == ScalarType::Float || type == ScalarType::Double;
}

void check_wire_real_tensor(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(is_wire_scalar_type(tensor.scalar_type()), name, " must be float32 or float64");
}

void check_wire_field(const fdtd_tensor& tensor, const char* name) {
  check_wire_real_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D CUDA tensor");
}

void check_wire_vector(const fdtd_tensor& tensor, const char* name) {
  check_wire_real_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D CUDA tensor");
}

void check_same_wire_dtype(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                           const char* name) {
  FDTD_CHECK(tensor.scalar_type() == reference.scalar_type(), name,
             " must match the wire scalar dtype");
}

void check_index_vector(const fdtd_tensor& tensor, ScalarType type, const char* name,
                        const char* type_name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D CUDA tensor");
  FDTD_CHECK(tensor.scalar_type() == type, name, " must be ", type_name);
}

__device__ __forceinline__ float wire_fma(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double wire_fma(double a, double b, double c) { return fma(a, b, c); }

__device__ __forceinline__ int64_t owner_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Entries [offsets[x], offsets[x + 1]) of a compressed list, cut to the `entries` that exist.
__device__ __forceinline__ int64_t range_begin(const int64_t* offsets, int64_t x) {
  const int64_t b = offsets[x];
  return b < 0 ? 0 : b;
}
__device__ __forceinline__ int64_t range_end(const int64_t* offsets, int64_t x, int64_t entries) {
  const int64_t e = offsets[x + 1];
  return e > entries ? entries : e;
}

// Component by edge code: 0 ex, 1 ey, any other value ez.
template <typename P>
__device__ __forceinline__ P pick_component(int32_t code, P ex, P ey, P ez) {
  return code == 0 ? ex : (code == 1 ? ey : ez);
}
__device__ __forceinline__ int64_t component_size(int32_t code, WireFieldSizes sizes) {
  return code == 0 ? sizes.ex : (code == 1 ? sizes.ey : sizes.ez);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// sample_wire_emf
// ---------------------------------------------------------------------------------------

namespace {

// EMF of segment s: the weighted sum of its edge elements, in ascending entry order.
template <typename T>
__global__ void sample_wire_emf_kernel(int64_t segments, const T* __restrict__ ex,
                                       const T* __restrict__ ey, const T* __restrict__ ez,
                                       const int64_t* __restrict__ segment_offsets,
                                       const int32_t* __restrict__ edge_components,
                                       const int64_t* __restrict__ edge_offsets,
                                       const T* __restrict__ weights, T* __restrict__ emf,
                                       int64_t entries, WireFieldSizes sizes) {
  const int64_t s = owner_index();
  if (s >= segments) return;
  const int64_t b = range_begin(segment_offsets, s);
  const int64_t e = range_end(segment_offsets, s, entries);
  T acc = T(0);
  for (int64_t k = b; k < e; ++k) {
    const int32_t code = edge_components[k];
    const int64_t offset = edge_offsets[k];
    if (offset < 0 || offset >= component_size(code, sizes)) continue;
    const T v = pick_component(code, ex, ey, ez)[offset];
    acc = wire_fma(v, weights[k], acc);
  }
  emf[s] = acc;
}

template <typename T>
void launch_sample_wire_emf(cudaStream_t stream, const fdtd_tensor& ex, const fdtd_tensor& ey,
                            const fdtd_tensor& ez, const fdtd_tensor& segment_offsets,
                            const fdtd_tensor& edge_components, const fdtd_tensor& edge_offsets,
                            const fdtd_tensor& weights, fdtd_tensor& emf) {
  const int64_t segments = emf.numel();
  launch_kernel<sample_wire_emf_kernel<T>>(
      wire_grid(segments), dim3(kWireThreads, 1, 1), 0, stream, segments, ex.const_data_ptr<T>(),
      ey.const_data_ptr<T>(), ez.const_data_ptr<T>(), segment_offsets.const_data_ptr<int64_t>(),
      edge_components.const_data_ptr<int32_t>(), edge_offsets.const_data_ptr<int64_t>(),
      weights.const_data_ptr<T>(), emf.mutable_data_ptr<T>(), weights.numel(),
      wire_field_sizes(ex, ey, ez));
}

}  // namespace

void sample_wire_emf_cuda(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                          const torch::stable::Tensor& ez,
                          const torch::stable::Tensor& segment_offsets,
                          const torch::stable::Tensor& edge_components,
                          const torch::stable::Tensor& edge_offsets,
                          const torch::stable::Tensor& weights, torch::stable::Tensor emf) {
  check_wire_field(ex, "ex");
  check_wire_field(ey, "ey");
  check_wire_field(ez, "ez");
  check_index_vector(segment_offsets, ScalarType::Long, "segment_offsets", "int64");
  check_index_vector(edge_components, ScalarType::Int, "edge_components", "int32");
  check_index_vector(edge_offsets, ScalarType::Long, "edge_offsets", "int64");
  check_wire_vector(weights, "weights");
  check_wire_vector(emf, "emf");
  check_same_cuda_device(ex, ey, "ey");
  check_same_cuda_device(ex, ez, "ez");
  check_same_cuda_device(ex, segment_offsets, "segment_offsets");
  check_same_cuda_device(ex, edge_components, "edge_components");
  check_same_cuda_device(ex, edge_offsets, "edge_offsets");
  check_same_cuda_device(ex, weights, "weights");
  check_same_cuda_device(ex, emf, "emf");
  check_same_wire_dtype(ex, ey, "ey");
  check_same_wire_dtype(ex, ez, "ez");
  check_same_wire_dtype(ex, weights, "weights");
  check_same_wire_dtype(ex, emf, "emf");
  const int64_t segments = emf.numel();
  FDTD_CHECK(segment_offsets.numel() == segments + 1,
             "segment_offsets must have one more entry than emf");
  FDTD_CHECK(
      edge_components.numel() == edge_offsets.numel() && edge_offsets.numel() == weights.numel(),
      "edge_components, edge_offsets, and weights must have matching lengths");
  if (segments == 0) return;
  fdtd_device_guard guard(ex.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  dispatch_type<float, double>(ex.scalar_type() == ScalarType::Float, [&](auto scalar_c) {
    using T = typename decltype(scalar_c)::type;
    launch_sample_wire_emf<T>(stream, ex, ey, ez, segment_offsets, edge_components, edge_offsets,
                              weights, emf);
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// update_wire_state: segment currents, then node charges
// ---------------------------------------------------------------------------------------

namespace {

// Any nonzero byte marks a grounded node.
__device__ __forceinline__ bool is_grounded(const bool* grounded, int64_t n) {
  return reinterpret_cast<const unsigned char*>(grounded)[n] != 0;
}

// Potential of node n: 0 when grounded, else charge / capacitance. A node index outside the
// node tensors reads nothing and has potential 0.
template <typename T>
__device__ __forceinline__ T node_potential(int64_t n, int64_t nodes, const T* charge,
                                            const T* node_capacitance, const bool* grounded) {
  if (n < 0 || n >= nodes) return T(0);
  if (is_grounded(grounded, n)) return T(0);
  return charge[n] / node_capacitance[n];
}

// Segment currents from the EMF and the end-node potentials, each operation rounded alone.
template <typename T>
__global__ void update_wire_current_kernel(int64_t segments, const T* emf, const int64_t* tail,
                                           const int64_t* head, const T* inductance,
                                           const T* node_capacitance, const bool* grounded, T dt,
                                           T* current, const T* charge, int64_t nodes) {
  const int64_t s = owner_index();
  if (s >= segments) return;
  const T vt = node_potential(tail[s], nodes, charge, node_capacitance, grounded);
  const T vh = node_potential(head[s], nodes, charge, node_capacitance, grounded);
  const T a = vt + emf[s];
  const T b = a - vh;
  const T c = dt * b;
  const T q = c / inductance[s];
  current[s] = current[s] + q;
}

template <typename T>
void launch_update_wire_current(cudaStream_t stream, const fdtd_tensor& emf,
                                const fdtd_tensor& tail, const fdtd_tensor& head,
                                const fdtd_tensor& inductance, const fdtd_tensor& node_capacitance,
                                const fdtd_tensor& grounded, T dt, fdtd_tensor& current,
                                const fdtd_tensor& charge) {
  const int64_t segments = current.numel();
  launch_kernel<update_wire_current_kernel<T>>(
      wire_grid(segments), dim3(kWireThreads, 1, 1), 0, stream, segments, emf.const_data_ptr<T>(),
      tail.const_data_ptr<int64_t>(), head.const_data_ptr<int64_t>(),
      inductance.const_data_ptr<T>(), node_capacitance.const_data_ptr<T>(),
      static_cast<const bool*>(grounded.const_data_ptr()), dt, current.mutable_data_ptr<T>(),
      charge.const_data_ptr<T>(), charge.numel());
}

// Node charges from the new currents of the incident segments; grounded nodes hold +0.
template <typename T>
__global__ void update_wire_charge_kernel(int64_t nodes, const int64_t* node_offsets,
                                          const int64_t* node_segments, const int32_t* node_signs,
                                          const bool* grounded, T dt, const T* current, T* charge,
                                          int64_t entries, int64_t segments) {
  const int64_t n = owner_index();
  if (n >= nodes) return;
  if (is_grounded(grounded, n)) {
    charge[n] = T(0);
    return;
  }
  const int64_t b = range_begin(node_offsets, n);
  const int64_t e = range_end(node_offsets, n, entries);
  T acc = T(0);
  for (int64_t k = b; k < e; ++k) {
    const int64_t segment = node_segments[k];
    if (segment < 0 || segment >= segments) continue;
    acc = wire_fma(current[segment], static_cast<T>(node_signs[k]), acc);
  }
  charge[n] = wire_fma(-dt, acc, charge[n]);
}

template <typename T>
void launch_update_wire_charge(cudaStream_t stream, const fdtd_tensor& node_offsets,
                               const fdtd_tensor& node_segments, const fdtd_tensor& node_signs,
                               const fdtd_tensor& grounded, T dt, const fdtd_tensor& current,
                               fdtd_tensor& charge) {
  const int64_t nodes = charge.numel();
  launch_kernel<update_wire_charge_kernel<T>>(
      wire_grid(nodes), dim3(kWireThreads, 1, 1), 0, stream, nodes,
      node_offsets.const_data_ptr<int64_t>(), node_segments.const_data_ptr<int64_t>(),
      node_signs.const_data_ptr<int32_t>(), static_cast<const bool*>(grounded.const_data_ptr()), dt,
      current.const_data_ptr<T>(), charge.mutable_data_ptr<T>(), node_segments.numel(),
      current.numel());
}

}  // namespace

void update_wire_state_cuda(const torch::stable::Tensor& emf, const torch::stable::Tensor& tail,
                            const torch::stable::Tensor& head,
                            const torch::stable::Tensor& inductance,
                            const torch::stable::Tensor& node_capacitance,
                            const torch::stable::Tensor& grounded,
                            const torch::stable::Tensor& node_offsets,
                            const torch::stable::Tensor& node_segments,
                            const torch::stable::Tensor& node_signs, double dt,
                            torch::stable::Tensor current, torch::stable::Tensor charge) {
  check_wire_vector(emf, "emf");
  check_index_vector(tail, ScalarType::Long, "tail", "int64");
  check_index_vector(head, ScalarType::Long, "head", "int64");
  check_wire_vector(inductance, "inductance");
  check_wire_vector(node_capacitance, "node_capacitance");
  check_index_vector(grounded, ScalarType::Bool, "grounded", "bool");
  check_index_vector(node_offsets, ScalarType::Long, "node_offsets", "int64");
  check_index_vector(node_segments, ScalarType::Long, "node_segments", "int64");
  check_index_vector(node_signs, ScalarType::Int, "node_signs", "int32");
  check_wire_vector(current, "current");
  check_wire_vector(charge, "charge");
  check_same_cuda_device(emf, tail, "tail");
  check_same_cuda_device(emf, head, "head");
  check_same_cuda_device(emf, inductance, "inductance");
  check_same_cuda_device(emf, node_capacitance, "node_capacitance");
  check_same_cuda_device(emf, grounded, "grounded");
  check_same_cuda_device(emf, node_offsets, "node_offsets");
  check_same_cuda_device(emf, node_segments, "node_segments");
  check_same_cuda_device(emf, node_signs, "node_signs");
  check_same_cuda_device(emf, current, "current");
  check_same_cuda_device(emf, charge, "charge");
  check_same_wire_dtype(emf, inductance, "inductance");
  check_same_wire_dtype(emf, node_capacitance, "node_capacitance");
  check_same_wire_dtype(emf, current, "current");
  check_same_wire_dtype(emf, charge, "charge");
  const int64_t segments = current.numel();
  const int64_t nodes = charge.numel();
  FDTD_CHECK(emf.numel() == segments && tail.numel() == segments && head.numel() == segments &&
                 inductance.numel() == segments,
             "emf, tail, head, inductance, and current must have matching segment lengths");
  FDTD_CHECK(node_capacitance.numel() == nodes && grounded.numel() == nodes,
             "node_capacitance, grounded, and charge must have matching node lengths");
  FDTD_CHECK(node_offsets.numel() == nodes + 1,
             "node_offsets must have one more entry than charge");
  FDTD_CHECK(node_segments.numel() == node_signs.numel(),
             "node_segments and node_signs must have matching lengths");
  fdtd_device_guard guard(emf.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const bool single = emf.scalar_type() == ScalarType::Float;
  if (segments > 0) {
    dispatch_type<float, double>(single, [&](auto scalar_c) {
      using T = typename decltype(scalar_c)::type;
      launch_update_wire_current<T>(stream, emf, tail, head, inductance, node_capacitance, grounded,
                                    static_cast<T>(dt), current, charge);
    });
    check_kernel_launch();
  }
  if (nodes > 0) {
    dispatch_type<float, double>(single, [&](auto scalar_c) {
      using T = typename decltype(scalar_c)::type;
      launch_update_wire_charge<T>(stream, node_offsets, node_segments, node_signs, grounded,
                                   static_cast<T>(dt), current, charge);
    });
    check_kernel_launch();
  }
}

// ---------------------------------------------------------------------------------------
// deposit_wire_current
// ---------------------------------------------------------------------------------------

namespace {

// Target edge g loses the weighted sum of its contributing segment currents. Each target is
// written by its own thread only; a target outside its component is left alone.
template <typename T>
__global__ void deposit_wire_current_kernel(
    int64_t targets, T* ex, T* ey, T* ez, const int64_t* edge_group_offsets,
    const int32_t* target_components, const int64_t* target_offsets,
    const int64_t* contribution_segments, const T* contribution_scales, const T* current,
    int64_t contributions, int64_t segments, WireFieldSizes sizes) {
  const int64_t g = owner_index();
  if (g >= targets) return;
  const int32_t code = target_components[g];
  const int64_t offset = target_offsets[g];
  if (offset < 0 || offset >= component_size(code, sizes)) return;
  const int64_t b = range_begin(edge_group_offsets, g);
  const int64_t e = range_end(edge_group_offsets, g, contributions);
  T acc = T(0);
  for (int64_t c = b; c < e; ++c) {
    const int64_t segment = contribution_segments[c];
    if (segment < 0 || segment >= segments) continue;
    acc = wire_fma(contribution_scales[c], current[segment], acc);
  }
  T* field = pick_component(code, ex, ey, ez);
  field[offset] = field[offset] - acc;
}

template <typename T>
void launch_deposit_wire_current(cudaStream_t stream, fdtd_tensor& ex, fdtd_tensor& ey,
                                 fdtd_tensor& ez, const fdtd_tensor& edge_group_offsets,
                                 const fdtd_tensor& target_components,
                                 const fdtd_tensor& target_offsets,
                                 const fdtd_tensor& contribution_segments,
                                 const fdtd_tensor& contribution_scales,
                                 const fdtd_tensor& current) {
  const int64_t targets = target_components.numel();
  launch_kernel<deposit_wire_current_kernel<T>>(
      wire_grid(targets), dim3(kWireThreads, 1, 1), 0, stream, targets, ex.mutable_data_ptr<T>(),
      ey.mutable_data_ptr<T>(), ez.mutable_data_ptr<T>(),
      edge_group_offsets.const_data_ptr<int64_t>(), target_components.const_data_ptr<int32_t>(),
      target_offsets.const_data_ptr<int64_t>(), contribution_segments.const_data_ptr<int64_t>(),
      contribution_scales.const_data_ptr<T>(), current.const_data_ptr<T>(),
      contribution_segments.numel(), current.numel(), wire_field_sizes(ex, ey, ez));
}

}  // namespace

void deposit_wire_current_cuda(
    torch::stable::Tensor ex, torch::stable::Tensor ey, torch::stable::Tensor ez,
    const torch::stable::Tensor& edge_group_offsets, const torch::stable::Tensor& target_components,
    const torch::stable::Tensor& target_offsets, const torch::stable::Tensor& contribution_segments,
    const torch::stable::Tensor& contribution_scales, const torch::stable::Tensor& current) {
  check_wire_field(ex, "ex");
  check_wire_field(ey, "ey");
  check_wire_field(ez, "ez");
  check_index_vector(edge_group_offsets, ScalarType::Long, "edge_group_offsets", "int64");
  check_index_vector(target_components, ScalarType::Int, "target_components", "int32");
  check_index_vector(target_offsets, ScalarType::Long, "target_offsets", "int64");
  check_index_vector(contribution_segments, ScalarType::Long, "contribution_segments", "int64");
  check_wire_vector(contribution_scales, "contribution_scales");
  check_wire_vector(current, "current");
  check_same_cuda_device(ex, ey, "ey");
  check_same_cuda_device(ex, ez, "ez");
  check_same_cuda_device(ex, edge_group_offsets, "edge_group_offsets");
  check_same_cuda_device(ex, target_components, "target_components");
  check_same_cuda_device(ex, target_offsets, "target_offsets");
  check_same_cuda_device(ex, contribution_segments, "contribution_segments");
  check_same_cuda_device(ex, contribution_scales, "contribution_scales");
  check_same_cuda_device(ex, current, "current");
  check_same_wire_dtype(ex, ey, "ey");
  check_same_wire_dtype(ex, ez, "ez");
  check_same_wire_dtype(ex, contribution_scales, "contribution_scales");
  check_same_wire_dtype(ex, current, "current");
  const int64_t targets = target_components.numel();
  FDTD_CHECK(target_offsets.numel() == targets,
             "target_components and target_offsets must have matching lengths");
  FDTD_CHECK(edge_group_offsets.numel() == targets + 1,
             "edge_group_offsets must have one more entry than target_components");
  FDTD_CHECK(contribution_segments.numel() == contribution_scales.numel(),
             "contribution_segments and contribution_scales must have matching lengths");
  if (targets == 0) return;
  fdtd_device_guard guard(ex.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  dispatch_type<float, double>(ex.scalar_type() == ScalarType::Float, [&](auto scalar_c) {
    using T = typename decltype(scalar_c)::type;
    launch_deposit_wire_current<T>(stream, ex, ey, ez, edge_group_offsets, target_components,
                                   target_offsets, contribution_segments, contribution_scales,
                                   current);
  });
  check_kernel_launch();
}
