// Run-time value to kernel instance: each helper calls `f` with a compile-time constant
// (std::integral_constant, or a type tag) for the value, so that the body can name the
// kernel instance in the compile-time launch form:
//
//   dispatch_bool(contained, [&](auto contained_c) {
//     launch_kernel<add_source_patch_kernel<!decltype(contained_c)::value>>(grid, block, 0,
//                                                                          stream, ...);
//   });
//   dispatch_axis(axis, [&](auto axis_c) {
//     constexpr int kAxis = decltype(axis_c)::value;
//     launch_kernel<clamp_field_face_kernel<kAxis, 0>>(grid, block, 0, stream, ...);
//   });
//
// Only the instances the body names for the values it can receive are compiled; nest the
// helpers for several parameters, and use `if constexpr` in the body to skip combinations
// that the launcher's checks rule out.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

// The constant a helper passes for a type choice: `typename decltype(tag)::type`.
template <typename T>
struct type_constant {
  using type = T;
};

// f(std::true_type) or f(std::false_type).
template <typename F>
void dispatch_bool(bool value, F&& f) {
  if (value) {
    f(std::true_type{});
  } else {
    f(std::false_type{});
  }
}

// Two flags at once: f(first_c, second_c).
template <typename F>
void dispatch_bools(bool first, bool second, F&& f) {
  dispatch_bool(first, [&](auto first_c) {
    dispatch_bool(second, [&](auto second_c) { f(first_c, second_c); });
  });
}

// An integer code with Count instances 0 .. Count - 1: f(integral_constant<int, v>) for the
// code v below Count - 1 that equals `value`, and the last instance for every other value,
// negative ones included (the catch-all of axis and component codes).
template <int Count, int First = 0, typename F>
void dispatch_int(int64_t value, F&& f) {
  static_assert(First < Count, "dispatch_int needs at least one instance");
  if constexpr (First + 1 == Count) {
    f(std::integral_constant<int, First>{});
  } else if (value == First) {
    f(std::integral_constant<int, First>{});
  } else {
    dispatch_int<Count, First + 1>(value, f);
  }
}

// An axis or component code: 0 x, 1 y, any other value z.
template <typename F>
void dispatch_axis(int64_t axis, F&& f) {
  dispatch_int<3>(axis, f);
}

// One of two types: f(type_constant<First>) when `first`, else f(type_constant<Second>).
template <typename First, typename Second, typename F>
void dispatch_type(bool first, F&& f) {
  if (first) {
    f(type_constant<First>{});
  } else {
    f(type_constant<Second>{});
  }
}
