// Integer arithmetic that reports overflow instead of wrapping, for sizes,
// offsets and counts read from disks and the network. Plain C++: both
// sides of the layer use this header as it is.
#pragma once

#include <limits>
#include <type_traits>

// Returns true when a + b does not fit T; otherwise stores it in *out.
// The operands are converted to T first (T is the type of *out).
template <class T>
constexpr bool AddOverflows(std::type_identity_t<T> a, std::type_identity_t<T> b, T* out) {
  static_assert(std::is_integral_v<T> && sizeof(T) >= sizeof(int));
  using Limits = std::numeric_limits<T>;
  if (b > 0 ? a > Limits::max() - b : a < Limits::min() - b) return true;
  *out = static_cast<T>(a + b);
  return false;
}

// Returns true when a * b does not fit the unsigned T; otherwise stores it.
template <class T>
constexpr bool MulOverflows(std::type_identity_t<T> a, std::type_identity_t<T> b, T* out) {
  static_assert(std::is_unsigned_v<T> && sizeof(T) >= sizeof(unsigned));
  if (a != 0 && b > std::numeric_limits<T>::max() / a) return true;
  *out = static_cast<T>(a * b);
  return false;
}
