// The phases of a build whose records the budget holds in memory: a parallel sort of keys, the
// removal of repeated positions, and the subdivision planned node by node on every thread and then
// numbered in the one-pass order (the column split reads the keys, octree_builder_accel.cpp).
// They write what the phases over "T_RAWDATA" and "SORTED" write, byte for byte, and no
// temporary stream.
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <new>

#include "builder/build_stream_io.h"
#include "builder/key_radix_sort.h"
#include "builder/octree_builder.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/task_order.h"

using namespace zubpc::builder;

namespace {

// Below this many records a subtree is planned on the thread that reached it.
constexpr uint64_t kParallelNodeRecords = 1u << 16;
// Keys per task of the passes over the key array.
constexpr size_t kKeyGrain = 1u << 16;
// The sort's buckets: the cells of depth 3, by the top 12 bits of the 60-bit codes.
constexpr size_t kBuckets = 4096;
constexpr unsigned kBucketShift = 48;
// Records this far ahead in sorted order are fetched while the current one is copied.
constexpr uint64_t kPrefetchAhead = 32;
constexpr uintptr_t kPageBytes = 4096;

// Hands the whole pages of [at, at + bytes) back to the system: they are not read again.
void ReleasePages(void* at, uint64_t bytes) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kPageBytes - 1) / kPageBytes * kPageBytes;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) / kPageBytes * kPageBytes;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Sorts a bucket too large for one thread: split by the first byte in which its codes differ,
// then each part on a thread of its own.
template <typename Before>
void SortLargeBucket(ZubPCSortKey* keys, size_t n, const Before& before) {
    const int shift = zub::radix::FirstShift(keys, n);
    if (shift < 0) return zub::radix::SortKeys(keys, n, before);
    size_t ends[256];
    zub::radix::DistributeByte(keys, n, shift, ends);
    zub::TaskOrder loop;
    tbb::parallel_for(size_t{0}, size_t{256}, loop.Tasks([&](size_t d) {
        const size_t from = d ? ends[d - 1] : 0;
        zub::radix::SortFromByte(keys + from, ends[d] - from, shift - 8, before);
    }));
    loop.Joined();
}

}  // namespace

// ---- sort ----

// The keys are distributed by the top bits of their codes (the cells of depth 3) into buckets,
// each block of records into its own stretch of every bucket, and every bucket is then sorted on
// its own: the buckets follow each other in the order of their codes.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SortInMemory() {
    const uint64_t n = m_store.Count();
    const uint32_t rs = m_recordSize;
    const auto order = Order();
    const size_t blocks = m_store.BlockCount();
    auto bucketOf = [](uint64_t code) { return static_cast<size_t>(code >> kBucketShift) & (kBuckets - 1); };
    try {
        // The origin transform, and how many keys of each block go to each bucket.
        std::vector<std::vector<uint64_t>> counts(blocks, std::vector<uint64_t>(kBuckets, 0));
        zub::TaskOrder loop;
        tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), loop.Tasks([&](const tbb::blocked_range<size_t>& r) {
            for (size_t b = r.begin(); b != r.end(); ++b) {
                char* block = m_store.Block(b);
                const uint64_t records = m_store.RecordsInBlock(b);
                for (uint64_t i = 0; i < records; ++i) {
                    char* record = block + i * rs;
                    if (m_transformOrigin) {
                        T p[3];
                        std::memcpy(p, record + m_positionOffset, sizeof(p));
                        for (int a = 0; a < 3; ++a) p[a] = m_scale[a] * p[a] + m_shift[a];
                        std::memcpy(record + m_positionOffset, p, sizeof(p));
                    }
                    ++counts[b][bucketOf(order.Code(record))];
                }
            }
        }));
        loop.Joined();
        // Bucket by bucket, block by block: where each block's keys of each bucket begin.
        std::vector<uint64_t> bucketStart(kBuckets + 1, 0);
        uint64_t at = 0;
        for (size_t k = 0; k < kBuckets; ++k) {
            bucketStart[k] = at;
            for (size_t b = 0; b < blocks; ++b) {
                const uint64_t c = counts[b][k];
                counts[b][k] = at;
                at += c;
            }
        }
        bucketStart[kBuckets] = at;
        m_keys.resize(n);
        loop.Start();
        tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), loop.Tasks([&](const tbb::blocked_range<size_t>& r) {
            for (size_t b = r.begin(); b != r.end(); ++b) {
                const char* block = m_store.Block(b);
                const uint64_t first = uint64_t{b} * m_store.BlockRecords();
                const uint64_t records = m_store.RecordsInBlock(b);
                for (uint64_t i = 0; i < records; ++i) {
                    const uint64_t code = order.Code(block + i * rs);
                    m_keys[counts[b][bucketOf(code)]++] = {code, first + i};
                }
            }
        }));
        loop.Joined();
        // Code, then position, then arrival: the order of the stable chunk sort and merge. The
        // order is total, so any sort gives the same keys; the keys are sorted by the bytes of
        // their codes, and by the comparison among equal codes. A bucket that holds a large share
        // of the cloud is split by its first byte on its task's thread and its parts sorted on
        // every thread.
        auto before = [&](const ZubPCSortKey& a, const ZubPCSortKey& b) {
            return order.KeyBefore(a, b, [&](uint64_t i) { return m_store.At(i); });
        };
        const uint64_t large = std::max<uint64_t>(1, n / (4 * static_cast<uint64_t>(tbb::this_task_arena::max_concurrency())));
        loop.Start();
        tbb::parallel_for(tbb::blocked_range<size_t>(0, kBuckets, 1), loop.Tasks([&](const tbb::blocked_range<size_t>& r) {
            for (size_t k = r.begin(); k != r.end(); ++k) {
                ZubPCSortKey* from = m_keys.data() + bucketStart[k];
                const size_t count = static_cast<size_t>(bucketStart[k + 1] - bucketStart[k]);
                if (count > large) SortLargeBucket(from, count, before);
                else zub::radix::SortKeys(from, count, before);
            }
        }));
        loop.Joined();
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    if (m_observer) m_observer->Update(n * rs);
    return S_OK;
}

// ---- duplicate removal ----

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatesInMemory(uint64_t& kept) {
    const uint64_t n = m_keys.size();
    const auto order = Order();
    // Equal positions have equal codes, so the positions are compared only where codes repeat.
    auto repeats = [&](const ZubPCSortKey& key, const ZubPCSortKey& before) {
        return key.code == before.code && order.SamePosition(m_store.At(key.index), m_store.At(before.index));
    };
    const size_t ranges = static_cast<size_t>((n + kKeyGrain - 1) / kKeyGrain);
    try {
        // First, read only: whether each range's first key repeats the key before it, and the
        // repeats in all.
        std::vector<uint8_t> firstRepeats(ranges, 0);
        std::vector<uint64_t> keptIn(ranges, 0);
        zub::TaskOrder loop;
        tbb::parallel_for(size_t{0}, ranges, loop.Tasks([&](size_t r) {
            const uint64_t from = r * kKeyGrain, to = std::min<uint64_t>(n, from + kKeyGrain);
            uint64_t k = 0;
            for (uint64_t i = from; i < to; ++i) k += !(i > 0 && repeats(m_keys[i], m_keys[i - 1]));
            firstRepeats[r] = from > 0 && repeats(m_keys[from], m_keys[from - 1]);
            keptIn[r] = k;
        }));
        loop.Joined();
        kept = 0;
        for (uint64_t k : keptIn) kept += k;
        if (kept != n) {
            // Each range moves its kept keys to its own start. A key that repeats the key before it
            // repeats the last kept one too (the keys between them share its position), so once a
            // range has kept a key it compares with that one, and before with the untouched keys.
            loop.Start();
            tbb::parallel_for(size_t{0}, ranges, loop.Tasks([&](size_t r) {
                const uint64_t from = r * kKeyGrain, to = std::min<uint64_t>(n, from + kKeyGrain);
                uint64_t out = from;
                for (uint64_t i = from; i < to; ++i) {
                    const bool repeat = i == from ? firstRepeats[r] != 0
                                                  : repeats(m_keys[i], out > from ? m_keys[out - 1] : m_keys[i - 1]);
                    if (!repeat) m_keys[out++] = m_keys[i];
                }
            }));
            loop.Joined();
            uint64_t at = 0;
            for (size_t r = 0; r < ranges; ++r) {
                std::memmove(m_keys.data() + at, m_keys.data() + r * kKeyGrain, keptIn[r] * sizeof(ZubPCSortKey));
                at += keptIn[r];
            }
            m_keys.resize(kept);
        }
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    if (m_observer) m_observer->Update(n);
    return S_OK;
}

// ---- subdivision ----

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::BuildNodesInMemory() {
    m_consumed = m_dropped = m_nodeCount = 0;
    m_droppedRanges.clear();
    m_table.clear();
    if (m_keys.empty() && m_store.Empty()) return ZUBPCBUILDER_E_NOPOINT;
    HRESULT hr = S_OK;
    try {
        if (!m_keys.empty()) ZUB_RETURN_IF_FAILED(MaterializeSorted());
        ZubPCBuildNode root(-1, 0, 0);
        PlanNode(StoreRecords{m_store, Order()}, root, 0, m_store.Count(), true);
        hr = ReplayNode(root, nullptr);
    } catch (const std::bad_alloc&) {
        hr = ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    ZUB_RETURN_IF_FAILED(hr);
    m_pointCount -= m_dropped;
    if (m_dropped && m_observer) m_observer->Update(m_dropped);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MaterializeSorted() {
    const uint64_t n = m_keys.size();
    ZubPCRecordStore sorted(m_recordSize);
    sorted.Allocate(n);
    // Block by block of the sorted store on every thread. The records lie anywhere in the arrival
    // order, so some are fetched ahead; the keys of a finished block are given back at once, which
    // keeps the keys and the two stores together within twice the records.
    const uint32_t rs = m_recordSize;
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sorted.BlockCount(), 1), loop.Tasks([&](const tbb::blocked_range<size_t>& r) {
        for (size_t b = r.begin(); b != r.end(); ++b) {
            const uint64_t first = uint64_t{b} * sorted.BlockRecords();
            const uint64_t count = sorted.RecordsInBlock(b);
            char* out = sorted.Block(b);
            // The block's fresh pages in one call, not one fault at a time (where the system
            // cannot, they come as they are written).
            (void)madvise(out, count * rs, MADV_POPULATE_WRITE);
            for (uint64_t i = 0; i < count; ++i) {
                if (i + kPrefetchAhead < count) {
                    const char* ahead = m_store.At(m_keys[first + i + kPrefetchAhead].index);
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(ahead + rs - 1);
                }
                std::memcpy(out + i * rs, m_store.At(m_keys[first + i].index), rs);
            }
            ReleasePages(m_keys.data() + first, count * sizeof(ZubPCSortKey));
        }
    }));
    loop.Joined();
    decltype(m_keys)().swap(m_keys);
    m_store.Replace(std::move(sorted));  // the arrival order store is given back meanwhile
    return S_OK;
}

// The decisions of the one-pass subdivision, which depend on a node's own records only: more
// records than a leaf holds split the node (down to depth 18); otherwise the volume test may
// split it once more; otherwise it is a leaf, which at depth 19 keeps the first records only.
template <typename T>
template <typename Source>
void ZubPCOctreeBuilder<T>::PlanNode(const Source& source, ZubPCBuildNode& node, uint64_t begin, uint64_t end,
                                     bool volumeTestAllowed) const {
    node.records = end - begin;
    bool split = false, childVolumeTest = volumeTestAllowed;
    if (node.records > m_maxLeafPoints && node.depth <= morton::kMaxDepth - 1) {
        split = true;
    } else if (volumeTestAllowed && node.depth < morton::kMaxDepth &&
               !VolumeTestKeeps(node, begin, end, [&source](uint64_t i) { return source.At(i); },
                                [&source](uint64_t i) { return source.Code(i); })) {
        split = true;
        childVolumeTest = false;
    }
    if (!split) return PlanLeaf(source, node, begin, end);
    // The children's records follow each other in octant order.
    uint64_t bounds[9];
    bounds[0] = begin;
    for (uint32_t c = 0; c < 8; ++c) {
        const uint64_t childEnd = morton::ChildCode(node.code, node.depth, c) + morton::CodeSpan(node.depth + 1);
        uint64_t lo = bounds[c], hi = end;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (source.Code(mid) < childEnd)
                lo = mid + 1;
            else
                hi = mid;
        }
        bounds[c + 1] = lo;
    }
    uint64_t created = 0;
    for (uint32_t c = 0; c < 8; ++c) created += bounds[c + 1] > bounds[c];
    if (!source.Grow(created)) return;
    for (uint32_t c = 0; c < 8; ++c)
        if (bounds[c + 1] > bounds[c])
            node.children[c] = std::make_unique<ZubPCBuildNode>(node.depth + 1, static_cast<uint8_t>(c),
                                                                morton::ChildCode(node.code, node.depth, c));
    auto plan = [&](uint32_t c) {
        if (node.children[c]) PlanNode(source, *node.children[c], bounds[c], bounds[c + 1], childVolumeTest);
    };
    if (node.records < kParallelNodeRecords) {
        for (uint32_t c = 0; c < 8; ++c) plan(c);
        return;
    }
    tbb::task_group group;
    zub::TaskOrder tasks;
    for (uint32_t c = 0; c < 8; ++c)
        if (node.children[c]) group.run(tasks.Tasks([&plan, c] { plan(c); }));
    group.wait();
    tasks.Joined();
}

template <typename T>
template <typename Source>
void ZubPCOctreeBuilder<T>::PlanLeaf(const Source& source, ZubPCBuildNode& node, uint64_t begin, uint64_t end) const {
    // A cell of more records than a leaf holds (only at depth 19) keeps the first ones.
    node.pointsTaken = std::min<uint64_t>(end - begin, m_maxLeafPoints);
    for (uint64_t k = begin; k < begin + node.pointsTaken; ++k) {
        const auto* colour = reinterpret_cast<const uint8_t*>(source.At(k) + m_colourOffset);
        for (int b = 0; b < 4; ++b) node.colourSums[b] += colour[b];
    }
    node.pointCount = node.pointsTaken;
    for (uint64_t& sum : node.colourSums) sum /= node.pointsTaken;
}

// The one-pass subdivision's order of numbering: a node that opens a group (depths -1, 0, 3, ...)
// writes the group when its subtree is done, children before parents.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::ReplayNode(ZubPCBuildNode& node, ZubPCBuildNodeGroup* group) {
    const bool opensGroup = node.depth == -1 || node.depth % 3 == 0;
    ZubPCBuildNodeGroup own;
    ZubPCBuildNodeGroup& mine = opensGroup ? own : *group;
    if (node.HasChildren()) {
        for (auto& child : node.children)
            if (child) ZUB_RETURN_IF_FAILED(ReplayNode(*child, &mine));
    } else {
        node.firstPoint = m_consumed;
        m_consumed += node.pointsTaken;
        if (node.records > node.pointsTaken) {
            m_droppedRanges.push_back({m_consumed + m_dropped, m_consumed + m_dropped + node.records - node.pointsTaken});
            m_dropped += node.records - node.pointsTaken;
        }
    }
    mine.push_back(&node);
    return opensGroup ? WriteGroup(own) : S_OK;
}

#define ZUB_INSTANTIATE_MEMORY(T)                                                                        \
    template HRESULT ZubPCOctreeBuilder<T>::SortInMemory();                                              \
    template HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatesInMemory(uint64_t&);                          \
    template HRESULT ZubPCOctreeBuilder<T>::BuildNodesInMemory();                                        \
    template HRESULT ZubPCOctreeBuilder<T>::MaterializeSorted();                                         \
    template void ZubPCOctreeBuilder<T>::PlanNode(const ZubPCOctreeBuilder<T>::StoreRecords&, ZubPCBuildNode&,  \
                                                  uint64_t, uint64_t, bool) const;                      \
    template void ZubPCOctreeBuilder<T>::PlanNode(const ZubPCOctreeBuilder<T>::WindowRecords&, ZubPCBuildNode&, \
                                                  uint64_t, uint64_t, bool) const;                      \
    template void ZubPCOctreeBuilder<T>::PlanLeaf(const ZubPCOctreeBuilder<T>::StoreRecords&, ZubPCBuildNode&,  \
                                                  uint64_t, uint64_t) const;                            \
    template void ZubPCOctreeBuilder<T>::PlanLeaf(const ZubPCOctreeBuilder<T>::WindowRecords&, ZubPCBuildNode&, \
                                                  uint64_t, uint64_t) const;                            \
    template HRESULT ZubPCOctreeBuilder<T>::ReplayNode(ZubPCBuildNode&, ZubPCBuildNodeGroup*);
ZUB_INSTANTIATE_MEMORY(float)
ZUB_INSTANTIATE_MEMORY(double)
