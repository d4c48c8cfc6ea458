#pragma once
// An allocator whose large blocks are mapped from the system on their own: freeing one gives its
// pages back at once. Transient buffers of several megabytes that worker threads allocate would
// otherwise stay in those threads' heap arenas once freed, resident until the process ends, and
// add to the memory of every later phase. Small blocks come from the heap as usual.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zubpc::builder {

// Blocks of at least this many bytes are mapped.
inline constexpr size_t kMappedAllocationBytes = size_t{1} << 17;

// `bytes` of fresh memory, mapped when large (throws std::bad_alloc), and its release.
void* AllocateMappable(size_t bytes);
void FreeMappable(void* at, size_t bytes) noexcept;

template <typename T>
class MappedAllocator {
public:
    using value_type = T;
    MappedAllocator() noexcept = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(AllocateMappable(n * sizeof(T)));
    }
    void deallocate(T* at, size_t n) noexcept { FreeMappable(at, n * sizeof(T)); }

    template <typename U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose large blocks are mapped.
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace zubpc::builder
