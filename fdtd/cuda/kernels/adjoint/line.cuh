// Family file of adjoint.cu: the TF/SF line-sampling adjoints and the reverse auxiliary line.
// adjoint.cu includes it after its launch shapes, input checkers and shared device helpers, which
// it uses; it includes nothing itself. The launchers that hold checks of their own (all but the
// interpolated sample adjoint's) are in adjoint.cu, after the include: a check's message names the
// file the check is written in.

// ---------------------------------------------------------------------------------------
// Line-sampling adjoints: accumulate_tfsf_{scalar,line,interpolated}_sample_adjoint
// ---------------------------------------------------------------------------------------

namespace {

// Block-wide sum of x by warp shuffles and one shared slot per warp; the total is valid in
// thread 0. Every thread of the block must call it.
__device__ __forceinline__ float block_sum(float x, float* warp_sums) {
  const unsigned int tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned int lane = tid & 31u;
  const unsigned int warp = tid >> 5;
  for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
  if (lane == 0) warp_sums[warp] = x;
  __syncthreads();
  if (warp == 0) {
    const unsigned int warps = (blockDim.x * blockDim.y + 31u) >> 5;
    x = lane < warps ? warp_sums[lane] : 0.0f;
    for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
  }
  return x;
}

__global__ void accumulate_tfsf_scalar_sample_adjoint_kernel(
    int64_t n, int32_t /*size_1*/, int32_t /*size_2*/, int64_t sample_index, float scale,
    float* adj_aux, const float* __restrict__ adj_patch, const float* __restrict__ coeff) {
  __shared__ float warp_sums[32];
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const float x = t < n ? (scale * adj_patch[t]) * coeff[t] : 0.0f;
  const float total = block_sum(x, warp_sums);
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  if (threadIdx.x == 0) atomicAdd(adj_aux + sample_index, total);
}

// One block per patch plane along Axis; rows are the lower other axis, columns the higher.
// A sample index outside [0, length) contributes nothing.
template <int Axis>
__global__ void accumulate_tfsf_line_sample_adjoint_kernel(
    int32_t n0, int32_t n1, int32_t n2, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const int32_t* __restrict__ sample_indices, int64_t length) {
  __shared__ float warp_sums[32];
  const int32_t sizes[3] = {n0, n1, n2};
  constexpr int row_axis = low_other_axis(Axis);
  constexpr int column_axis = high_other_axis(Axis);
  const int32_t s = static_cast<int32_t>(blockIdx.x);
  if (s >= sizes[Axis]) return;
  const int32_t rows = sizes[row_axis];
  const int32_t columns = sizes[column_axis];
  float x = 0.0f;
  for (int32_t r = static_cast<int32_t>(threadIdx.y); r < rows; r += 32) {
    for (int32_t c = static_cast<int32_t>(threadIdx.x); c < columns; c += 8) {
      int32_t cell[3];
      cell[Axis] = s;
      cell[row_axis] = r;
      cell[column_axis] = c;
      const uint64_t e =
          (static_cast<uint64_t>(static_cast<uint32_t>(cell[0])) * static_cast<uint32_t>(n1) +
           static_cast<uint32_t>(cell[1])) *
              static_cast<uint32_t>(n2) +
          static_cast<uint32_t>(cell[2]);
      x = fmaf(adj_patch[e], coeff[e], x);
    }
  }
  x = x * scale;
  const float total = block_sum(x, warp_sums);
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    const int32_t target = sample_indices[s];
    // A race by design: threads that target one element add into it in the order they run,
    // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
    if (target >= 0 && target < length) atomicAdd(adj_aux + target, total);
  }
}

__global__ void accumulate_tfsf_interpolated_sample_adjoint_kernel(
    int64_t n, int64_t length, float origin, float inv_ds, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const float* __restrict__ positions) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n || length < 1) return;
  int64_t i0, i1;
  float frac;
  incident_nodes<int64_t>(positions[t], origin, inv_ds, length, i0, i1, frac);
  const float v = (scale * adj_patch[t]) * coeff[t];
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(adj_aux + i0, v * (1.0f - frac));
  if (i0 != length - 1) atomicAdd(adj_aux + i1, v * frac);
}

// Adds `value` at `target` for the lanes of `mask` (all of which call it), one atomic per
// group of lanes that share a target when neighbouring lanes share one.
__device__ __forceinline__ void warp_aggregated_add(float* base, int32_t target, float value,
                                                    unsigned int mask) {
  const unsigned int lane = threadIdx.x & 31u;
  const int32_t left = __shfl_up_sync(mask, target, 1);
  const int32_t right = __shfl_down_sync(mask, target, 1);
  const bool left_same = lane > 0 && ((mask >> (lane - 1)) & 1u) && left == target;
  const bool right_same = lane < 31 && ((mask >> (lane + 1)) & 1u) && right == target;
  if (!__any_sync(mask, left_same || right_same)) {
    atomicAdd(base + target, value);
    return;
  }
  const unsigned int group = __match_any_sync(mask, target);
  const unsigned int leader = static_cast<unsigned int>(__ffs(static_cast<int>(group)) - 1);
  if (group == (1u << lane)) {
    atomicAdd(base + target, value);
    return;
  }
  // A shuffle tree collects every lane only when the active lanes have no gaps below the top.
  if (group == mask && (mask & (mask + 1u)) == 0u) {
    float v = value;
    for (unsigned int d = 16; d > 0; d >>= 1) {
      const float other = __shfl_down_sync(mask, v, d);
      if (lane + d < 32 && ((mask >> (lane + d)) & 1u)) v += other;
    }
    if (lane == leader) atomicAdd(base + target, v);
    return;
  }
  float sum = 0.0f;
  for (unsigned int g = group; g != 0; g &= g - 1u) {
    sum += __shfl_sync(group, value, __ffs(static_cast<int>(g)) - 1);
  }
  if (lane == leader) atomicAdd(base + target, sum);
}

__global__ void accumulate_tfsf_interpolated_sample_adjoint_warp_kernel(
    int64_t n, int32_t length, float origin, float inv_ds, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const float* __restrict__ positions) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n || length < 1) return;
  int32_t i0, i1;
  float frac;
  incident_nodes<int32_t>(positions[t], origin, inv_ds, length, i0, i1, frac);
  const float v = (scale * adj_patch[t]) * coeff[t];
  const unsigned int active = __activemask();
  warp_aggregated_add(adj_aux, i0, v * (1.0f - frac), active);
  const bool upper = i0 != length - 1;
  const unsigned int upper_mask = __ballot_sync(active, upper);
  if (upper) warp_aggregated_add(adj_aux, i1, v * frac, upper_mask);
}

}  // namespace

void accumulate_tfsf_interpolated_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                      const torch::stable::Tensor& adj_field_patch,
                                                      const torch::stable::Tensor& coeff_patch,
                                                      const torch::stable::Tensor& sample_positions,
                                                      double origin, double ds,
                                                      double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  check_matching_field(adj_field_patch, sample_positions, "sample_positions");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int64_t n = adj_field_patch.numel();
  const int64_t length = adj_aux_field.numel();
  const float inv_ds = incident_inv_ds(ds);
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid(n, kLinearThreads);
  const dim3 block(kLinearThreads, 1, 1);
  if (length > INT32_MAX) {
    launch_kernel<accumulate_tfsf_interpolated_sample_adjoint_kernel>(
        grid, block, 0, stream, n, length, f32(origin), inv_ds, f32(component_scale),
        out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch),
        in_f32(sample_positions));
  } else {
    launch_synchronising_kernel<accumulate_tfsf_interpolated_sample_adjoint_warp_kernel>(
        grid, block, 0, stream, n, i32(length), f32(origin), inv_ds, f32(component_scale),
        out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch),
        in_f32(sample_positions));
  }
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Reverse auxiliary line: reverse_tfsf_auxiliary_{electric,magnetic}
// ---------------------------------------------------------------------------------------

namespace {

__global__ void reverse_tfsf_auxiliary_electric_kernel(int64_t ne, int64_t m, int64_t source_index,
                                                       float* adj_electric_prev,
                                                       float* adj_magnetic_after,
                                                       const float* __restrict__ post,
                                                       const float* __restrict__ decay,
                                                       const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= (ne > m ? ne : m)) return;
  if (t < ne) {
    const bool special = t == source_index || t == ne - 1;
    if (!special) {
      if (t == 0) {
        adj_electric_prev[0] = post[0] + adj_electric_prev[0];
      } else {
        adj_electric_prev[t] = fmaf(post[t], decay[t], adj_electric_prev[t]);
      }
    }
  }
  if (t < m) {
    float acc = 0.0f;
    if (t != 0 && t != source_index && t + 1 < ne) acc = 0.0f - curl[t] * post[t];
    if (t + 1 != source_index && t + 2 < ne) acc = fmaf(curl[t + 1], post[t + 1], acc);
    adj_magnetic_after[t] = acc + adj_magnetic_after[t];
  }
}

__global__ void reverse_tfsf_auxiliary_magnetic_kernel(int64_t ne, int64_t m,
                                                       float* adj_electric_prev,
                                                       float* adj_magnetic_prev,
                                                       const float* __restrict__ after,
                                                       const float* __restrict__ decay,
                                                       const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= (ne > m ? ne : m)) return;
  float acc = 0.0f;
  if (t < m) {
    adj_magnetic_prev[t] = after[t] * decay[t];
    acc = fmaf(curl[t], after[t], 0.0f);
  }
  if (t < m + 1) {
    if (t != 0) acc = fmaf(-curl[t - 1], after[t - 1], acc);
    adj_electric_prev[t] = acc + adj_electric_prev[t];
  }
}

}  // namespace
