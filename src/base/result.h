#pragma once
// Result<T>: a value and an error side by side. Some operations give both at
// once (a rendition together with a failed store), so this is not an either.

#include <utility>

#include "base/error.h"

namespace site::base {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

}  // namespace site::base
