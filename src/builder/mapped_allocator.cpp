#include "builder/mapped_allocator.h"

#include <sys/mman.h>

#include <cstdlib>

namespace zubpc::builder {

void* AllocateMappable(size_t bytes) {
    if (bytes < kMappedAllocationBytes) {
        void* at = std::malloc(bytes ? bytes : 1);
        if (!at) throw std::bad_alloc();
        return at;
    }
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
}

void UnmapPages(void* at, size_t bytes) noexcept {
    // Unmapping zaps the pages with the address space locked for writing, which stalls the page
    // faults of every other thread for as long; given back first (the lock taken for reading, as
    // the faults take it), only the empty mapping is left to remove.
    madvise(at, bytes, MADV_DONTNEED);
    munmap(at, bytes);
}

void FreeMappable(void* at, size_t bytes) noexcept {
    if (!at) return;
    if (bytes < kMappedAllocationBytes)
        std::free(at);
    else
        UnmapPages(at, bytes);
}

}  // namespace zubpc::builder
