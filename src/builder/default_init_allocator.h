#pragma once
// An allocator whose vectors leave new elements of trivial types uninitialised on resize: a vector
// that is filled in full right after it grows (on every thread, for instance) then has its fresh
// pages touched once, by the threads that fill it, rather than first zeroed on one thread.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zubpc::builder {

template <typename T, typename Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };
    using Base::Base;

    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        std::allocator_traits<Base>::construct(static_cast<Base&>(*this), at, std::forward<Args>(args)...);
    }
};

// A vector whose resize leaves the new elements as they come from the allocation.
template <typename T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace zubpc::builder
