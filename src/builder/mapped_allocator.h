#pragma once
// An allocator whose large blocks are mapped from the system on their own: freeing one gives its
// pages back at once. Transient buffers of several megabytes that worker threads allocate would
// otherwise stay in those threads' heap arenas once freed, resident until the process ends, and
// add to the memory of every later phase. Small blocks come from the heap as usual.
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zubpc::builder {

// Blocks of at least this many bytes are mapped.
inline constexpr size_t kMappedAllocationBytes = size_t{1} << 17;

// `bytes` of fresh memory, mapped when large (throws std::bad_alloc), and its release.
void* AllocateMappable(size_t bytes);
void FreeMappable(void* at, size_t bytes) noexcept;
// Unmaps `bytes` of mapped memory at `at` without holding up the other threads' page faults.
void UnmapPages(void* at, size_t bytes) noexcept;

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

// A mapped allocator that leaves the elements a resize adds as they are, for a buffer whose every
// element is written (by several threads, at places known beforehand) before it is read: the
// resize then neither touches its pages on the caller's thread nor writes them twice. Only for
// types that may be copied as bytes.
template <typename T>
class UnfilledAllocator : public MappedAllocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() noexcept = default;
    template <typename U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using UnfilledVector = std::vector<T, UnfilledAllocator<T>>;

}  // namespace zubpc::builder
