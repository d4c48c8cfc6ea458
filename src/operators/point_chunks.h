#pragma once
// Runs the per-point work of one dispatch batch on several threads. A batch is handed to one task
// of the dispatch; a large node would otherwise keep a single thread busy while the others wait at
// the end of the walk. The chunks run inside the dispatch's own task arena, so a dispatch limited
// to one thread still runs them one after another on the calling thread, and isolated, so that a
// thread waiting for its chunks does not pick up another batch (with its own tree and lists).
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace zubpc {

// Points per chunk: large enough that the split costs nothing beside the searches.
inline constexpr uint64_t kPointChunk = 4096;

// Calls body(begin, end) for consecutive ranges covering [0, count). The ranges may run at once on
// different threads: the body writes only what belongs to its own points.
template <typename Body>
void ForEachPointChunk(uint64_t count, Body&& body) {
    if (count <= kPointChunk || tbb::this_task_arena::max_concurrency() <= 1) {
        body(uint64_t{0}, count);
        return;
    }
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, kPointChunk),
                          [&](const tbb::blocked_range<uint64_t>& range) { body(range.begin(), range.end()); });
    });
}

}  // namespace zubpc
