#pragma once
// Types of a cloud that the data model itself needs: how a process uses a cloud (handed to the
// index reader and the accelerator factory) and the precision in which its positions are stored.
#include <cstdint>

namespace zubpc {

using Usage = uint32_t;

enum CoordinateSystem : uint32_t { SINGLE_PRECISION = 0, DOUBLE_PRECISION = 1 };

}  // namespace zubpc
