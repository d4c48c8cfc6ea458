#pragma once
// Dispatch batches for operator tests: records of T x, y, z and four colour bytes (the stride is
// not a multiple of 8 for double, so positions are not all aligned), and node handles owned by an
// implementation without repository.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatcher.h"

namespace optest {

using Batch = ZubPCDispatcher::Batch;

// Hands out valid node handles.
class NodeOwner : public ZubPCAcceleratorImpl {
public:
    NodeOwner() : ZubPCAcceleratorImpl(0) {}
    ZubPointCloudNode Node(uint64_t id, uint64_t points) const { return MakeNodeHandle(id, points, 0); }
};

template <typename T>
struct Records {
    static constexpr uint32_t kStride = 3 * sizeof(T) + 4;
    std::vector<char> bytes;

    Records() = default;
    explicit Records(const std::vector<std::array<T, 3>>& points) : bytes(points.size() * kStride, 0) {
        for (size_t i = 0; i < points.size(); ++i) std::memcpy(&bytes[i * kStride], points[i].data(), 3 * sizeof(T));
    }
    size_t size() const { return bytes.size() / kStride; }
    const char* data() const { return bytes.data(); }
    std::array<T, 3> At(size_t i) const {
        std::array<T, 3> p;
        std::memcpy(p.data(), &bytes[i * kStride], sizeof(p));
        return p;
    }
};

// Reads three T through a pointer that may not be aligned.
template <typename T>
std::array<T, 3> Read(const T* p) {
    std::array<T, 3> c;
    std::memcpy(c.data(), p, sizeof(c));
    return c;
}

}  // namespace optest
