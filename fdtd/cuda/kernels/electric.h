// Launchers of the E-field updates of the Yee grid, grouped by family.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// Standard E update: whole component.
void update_electric_ex_standard_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The curl for Ey is d(Hx)/dz - d(Hz)/dx, so the partners and the spacings pair crosswise: hx goes
// with inv_dz and hz with inv_dx, although both lists are in axis order. The tensor arguments
// share one type, so a swapped pair still compiles. There are no y face codes because Ey has no y
// derivative.
void update_electric_ey_standard_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// Ez takes d(Hy)/dx - d(Hx)/dy, so hx pairs with inv_dy and hy with inv_dx. The uniform scalars
// are optionals, which keeps an absent value distinct from 0.0: a medium whose decay is exactly
// zero can still be passed as a uniform one. Ez reads no other E component, so the order of the
// three E launchers within a step does not matter.
void update_electric_ez_standard_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// Standard E update on an x-slab.
void update_electric_ex_standard_bounded_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// Here x is both the slab axis and an axis of differentiation, unlike for Ex. The x face codes
// describe the faces of the global domain, and global_x_offset with global_x_extent tell a cut
// between slabs from a real face. With offset 64, local plane 3 is global plane 67; in an extent
// of 128 that is interior, so the x codes have no bearing on it.
void update_electric_ey_standard_bounded_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The x difference of hy crosses slab cuts, while the y difference of hx stays inside one x plane.
// The hy plane next to a cut must therefore be current before the slab that reads it is updated.
// The four trailing int64_t arguments go local range first, then global placement; they convert
// silently into one another, so keep that order at call sites.
void update_electric_ez_standard_bounded_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// Time-modulated standard E update, whole component.
void update_electric_ex_modulated_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
// The modulation inputs sit between the curl coefficient and the spacings, and the uniform scalars
// of the standard form are absent, so decay and curl come as tensors here. The clock is a tensor
// input with no dt beside it; stepping it is the job of advance_modulation_time_cuda. Advancing it
// between the component updates of one step would make Ex, Ey and Ez see different modulation
// phases.
void update_electric_ey_modulated_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void update_electric_ez_modulated_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);

// CPML E update, full psi.
void update_electric_ex_cpml_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// CPML replaces a plain difference d by inv_kappa*d + psi, where psi follows the recursion psi <-
// b*psi + c*d. For b = 0.5, c = -0.5, an old psi of 2 and d = 4, the new psi is 1 - 2 = -1. psi_x
// follows the x difference of hz and psi_z the z difference of hx. Both carry memory between
// steps, so a repeated call in one step would advance them twice.
void update_electric_ey_cpml_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// psi_x here remembers the x difference of hy, whereas the psi_x of Ey remembers that of hz. The
// two share a name but not a meaning, so each component needs its own tensor, and sharing one
// would mix two histories. The profile arguments come as a triple for x and then a triple for y,
// in the order inv_kappa, b, c. With inv_kappa = 1, c = 0 and psi = 0 the stretched difference
// falls back to the plain one.
void update_electric_ez_cpml_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// Time-modulated CPML E update, full psi.
void update_electric_ex_cpml_modulated_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
// This form joins two kinds of time dependence that are advanced differently. The psi tensors are
// state passed by value as handles and written by the update, while modulation_time is passed as
// an input. A restart therefore has to restore the clock as well as the psi tensors and the
// fields, or the modulation resumes at a different phase from the stored fields.
void update_electric_ey_cpml_modulated_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
// The argument list is that of the plain CPML form with the four modulation tensors inserted
// before psi_x and the two uniform scalars dropped. The long run of tensors has one type, so the
// compiler cannot catch a shift by one position. psi_x belongs to the x difference of hy and psi_y
// to the y difference of hx.
void update_electric_ez_cpml_modulated_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);

// CPML E update, compact psi.
void update_electric_ex_cpml_compressed_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The CPML memory matters only inside the absorbing layers, so the compact form describes two
// slabs per axis: a low one by its length, and a high one by its start and length. With
// x_low_length 10, x_high_start 90 and x_high_length 10 they span 20 x planes in place of 100. The
// lengths must agree with the allocated psi tensors. psi_x and psi_z are compacted along different
// axes, so their shapes differ.
void update_electric_ey_cpml_compressed_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The slab triples follow the face codes and keep axis order, x before y, with low length, high
// start and high length in each. The high start is a grid index and not a length: for 100 cells
// and a high layer of 8 it is 92. Passing the length in its place would still compile and would
// put the layer at the wrong cells. A length of zero describes a side without a layer.
void update_electric_ez_cpml_compressed_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// Time-modulated CPML E update, compact psi.
void update_electric_ex_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length);
// The compact layout changes how psi is stored, not the recursion, so the results should match the
// full-psi modulated form for the same profiles. A psi tensor from one form cannot be handed to
// the other, because its extent along the compacted axis differs. The decay, curl and modulation
// tensors belong to the Ey component and are separate from this compaction.
void update_electric_ey_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length);
// Of the E families this signature combines the most state: the field, two compacted psi tensors
// and the modulation clock. Face codes and slab extents are both int64_t and adjacent, four codes
// first and then two triples, so a misplaced argument is accepted by the compiler. The z axis
// appears in neither group because Ez is not differentiated along z.
void update_electric_ez_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length);

// CPML corrections of E sub-blocks.
void apply_electric_ex_cpml_z_correction_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_z, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dz, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t y_low_mode, int64_t y_high_mode, int64_t full_size_y, int64_t full_size_z);
// A correction treats one derivative alone, here the z difference of hx, and so takes one psi and
// one profile triple. It has no decay argument: the decay of Ey belongs to the base update and
// must not be applied a second time. The offsets place the sub-block in the full grid, so block
// index 2 with offset_k 90 is grid index 92. The x codes and full_size_x concern the remaining
// transverse axis.
void apply_electric_ey_cpml_z_correction_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_z, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dz, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t x_low_mode, int64_t x_high_mode, int64_t full_size_x, int64_t full_size_z);
// The partner is hz, since the y derivative in the Ex curl is d(Hz)/dy. The two sizes are ordered
// by role and not by axis: full_size_z, for the transverse axis that carries the face codes, comes
// before full_size_y, for the corrected axis. Swapping them goes unnoticed on a grid with equal y
// and z sizes and shows up only on other shapes.
void apply_electric_ex_cpml_y_correction_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hz, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dy, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t z_low_mode, int64_t z_high_mode, int64_t full_size_z, int64_t full_size_y);
// The y derivative enters the Ez curl with a minus sign, as -d(Hx)/dy, while in Ex it enters with
// a plus sign. The two y corrections are thus not interchangeable even with matching shapes. The
// face codes are those of x, the other transverse axis of Ez.
void apply_electric_ez_cpml_y_correction_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dy, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t x_low_mode, int64_t x_high_mode, int64_t full_size_x, int64_t full_size_y);
// Together with the z correction of Ey this covers both derivatives of its curl. In a corner where
// the x and z layers overlap both corrections apply, each with its own psi, and their
// contributions add, so neither replaces the other. The term is -d(Hz)/dx, and the sizes run z
// first and then x.
void apply_electric_ey_cpml_x_correction_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hz, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, const torch::stable::Tensor& inv_kappa_x,
    const torch::stable::Tensor& b_x, const torch::stable::Tensor& c_x,
    const torch::stable::Tensor& inv_dx, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t z_low_mode, int64_t z_high_mode, int64_t full_size_z, int64_t full_size_x);
// The term is +d(Hy)/dx, the partner of the y correction of Ez. The correction must read the same
// hy that the base update of this step reads; updating H between the two would combine differences
// from two time levels. The sizes run y first, for the axis with the face codes, and then x.
void apply_electric_ez_cpml_x_correction_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hy, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, const torch::stable::Tensor& inv_kappa_x,
    const torch::stable::Tensor& b_x, const torch::stable::Tensor& c_x,
    const torch::stable::Tensor& inv_dx, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t y_low_mode, int64_t y_high_mode, int64_t full_size_y, int64_t full_size_x);

// Modulation clock.
void advance_modulation_time_cuda(torch::stable::Tensor modulation_time, double dt);

// Bloch-periodic E update on complex fields.
void update_electric_ex_bloch_cuda(
    torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dy,
    const torch::stable::Tensor& inv_dz);
// A Bloch wrap multiplies the value from the opposite side by a complex phase, which mixes real
// and imaginary parts, so both halves of hx and hz are needed for either half of Ey. The cosine
// and sine of an axis must belong to the same angle, or the wrap changes the amplitude. With
// cosine 1 and sine 0 the wrap is plainly periodic and the two halves decouple.
void update_electric_ey_bloch_cuda(
    torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dz);
// The phases follow the axes of differentiation: the x pair goes with the x difference of hy and
// the y pair with the y difference of hx. There are no face codes because both transverse axes
// wrap. One real decay and one real curl tensor serve both halves, so the material coefficients do
// not couple the real and imaginary parts.
void update_electric_ez_bloch_cuda(
    torch::stable::Tensor ez_real, torch::stable::Tensor ez_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy);

// Complex E update, Bloch along one axis, face codes along z.
void update_electric_ex_bloch_y_standard_z_cuda(
    torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_y,
    double phase_sin_y, const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    int64_t z_low_mode, int64_t z_high_mode);
// The Bloch phase applies to the x difference of hz, and the z face codes to the z difference of
// hx. Ex and Ey are the two members of this family: Ez has no z derivative, so a z face code would
// have nothing to act on in its curl.
void update_electric_ey_bloch_x_standard_z_cuda(
    torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    int64_t z_low_mode, int64_t z_high_mode);
