// The subdivision of a build: one pass over "SORTED" that cuts the root into nodes of at most the
// leaf limit, numbers them children first and writes their records to "tmp_OCTREE_NODES".
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <new>

#include "builder/accel_node_record.h"
#include "builder/build_stream_io.h"
#include "builder/octree_builder.h"
#include "core/byte_io.h"
#include "core/data_repository.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/task_order.h"

using namespace zubpc::builder;

namespace {
constexpr uint64_t kMaxNodeCount = uint64_t{1} << 32;  // node ids are stored in 32-bit fields too
constexpr uint64_t kCodeEnd = uint64_t{1} << 60;       // no point code reaches it
}  // namespace

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::BuildNodes(uint64_t budget) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (m_recordSize == 0 || m_maxLeafPoints == 0) return ZUBPCBUILDER_E_INVALIDARG;
    m_leavesBoxed = false;  // the boxes of an earlier column split belong to an earlier tree
    if (m_inMemoryBuild) return BuildNodesInMemory();
    m_subdivisionPlanned = false;
    if (budget) {
        const HRESULT hr = BuildNodesPlanned(budget);
        if (hr != S_FALSE) return hr;
        ReleaseSubdivisionStreams();  // the tree would pass its share: the single pass instead
    }
    m_sortedInput = std::make_unique<ZubPCSortedParts>();
    const HRESULT opened = m_sortedInput->Open(*m_repository, kSorted, m_sortedParts);
    m_nodeOutput.reset(m_repository->CreateTemporaryStream(JexUnicodeString(kOctreeNodes)));
    if (FAILED(opened) || !m_nodeOutput) return ZUBPCBUILDER_E_OPEN_FAIL;
    ZUB_RETURN_IF_FAILED(m_nodeOutput->Open());
    m_consumed = m_dropped = m_nodeCount = 0;
    m_droppedRanges.clear();
    m_windowRecords = std::min<uint64_t>(uint64_t{m_maxLeafPoints} + 1, m_pointCount);
    try {
        m_intake.clear();
        m_intake.resize(2 * m_windowRecords * m_recordSize);
        m_windowCodes.assign(2 * m_windowRecords, 0);
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    m_windowBegin = m_windowEnd = 0;
    ZUB_RETURN_IF_FAILED(RefillWindow());
    ZubPCBuildNode root(-1, 0, 0);
    HRESULT hr;
    try {
        hr = Subdivide(root, nullptr, true);
    } catch (const std::bad_alloc&) {
        hr = ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    ZUB_RETURN_IF_FAILED(hr);
    if (hr == S_FALSE) return ZUBPCBUILDER_E_NOPOINT;  // nothing was in "SORTED"
    ZUB_RETURN_IF_FAILED(FlushAll(*m_nodeOutput, ZUBPCBUILDER_E_WRITE_FAIL));
    m_pointCount -= m_dropped;
    if (m_dropped && m_observer) m_observer->Update(m_dropped);
    return S_OK;
}

// ---- the subdivision planned window by window ----
//
// A node whose records all lie in the window (a record past it is there too, or "SORTED" has no
// more) is planned over the window on a task of its own, as the subdivision in memory plans it.
// A node whose records run past the window holds more than a leaf may, since the window holds at
// least one record more than a leaf from its start: it is split by that count alone, or at the
// finest depth keeps its first records. Its children follow in order. The plans run while the
// window moves on and are waited for before its records move; the whole tree is then numbered
// and written as the single pass writes it.

template <typename T>
struct ZubPCOctreeBuilder<T>::PlanWindow {
    ZubPCRecordStore::BlockPtr records, codes;
    uint64_t capacity = 0;       // records
    uint64_t leafWindow = 0;     // records the window holds from its start at least, or all left
    uint64_t begin = 0, end = 0; // the records not yet given to a node, slots of the buffers
    uint64_t read = 0;           // records read from "SORTED"
    std::atomic<uint64_t> nodes{0};
    uint64_t maxNodes = 0;
    tbb::task_group plans;
    zub::TaskOrder order;
    bool planning = false;       // plans are running

    WindowRecords Source() {
        return WindowRecords{records.get(), reinterpret_cast<const uint64_t*>(codes.get()), 0, &nodes, maxNodes};
    }
    bool Grow(uint64_t n) { return nodes.fetch_add(n, std::memory_order_relaxed) + n <= maxNodes; }
    void Wait() {
        if (!planning) return;
        plans.wait();
        order.Joined();
        planning = false;
    }
};

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::BuildNodesPlanned(uint64_t budget) {
    // A quarter of the budget holds the window and its codes, an eighth the tree until it is
    // written; a window of fewer than two leaves' records would plan little at a time.
    const uint64_t leafWindow = std::min<uint64_t>(uint64_t{m_maxLeafPoints} + 1, m_pointCount);
    const uint64_t capacity = std::min<uint64_t>(m_pointCount, budget / 4 / (m_recordSize + sizeof(uint64_t)));
    if (capacity < std::min<uint64_t>(2 * leafWindow, m_pointCount) || capacity == 0) return S_FALSE;
    m_sortedInput = std::make_unique<ZubPCSortedParts>();
    const HRESULT opened = m_sortedInput->Open(*m_repository, kSorted, m_sortedParts);
    if (FAILED(opened)) return ZUBPCBUILDER_E_OPEN_FAIL;
    ZubPCBuildNode root(-1, 0, 0);  // outlives the plans, which the window waits for
    PlanWindow window;
    HRESULT hr = S_OK;
    try {
        window.records = ZubPCRecordStore::MapBlock(capacity * m_recordSize);
        window.codes = ZubPCRecordStore::MapBlock(capacity * sizeof(uint64_t));
        window.capacity = capacity;
        window.leafWindow = leafWindow;
        window.maxNodes = std::max<uint64_t>(1, budget / 8 / sizeof(ZubPCBuildNode));
        hr = PlanStreamed(window, root, true);
        window.Wait();
    } catch (const std::bad_alloc&) {
        hr = ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        try {
            window.Wait();
        } catch (const std::bad_alloc&) {
        }
        return hr;
    }
    if (window.nodes.load() > window.maxNodes) return S_FALSE;
    if (hr == S_FALSE) return ZUBPCBUILDER_E_NOPOINT;  // nothing was in "SORTED"
    window.records.reset();
    window.codes.reset();
    m_nodeOutput.reset(m_repository->CreateTemporaryStream(JexUnicodeString(kOctreeNodes)));
    if (!m_nodeOutput) return ZUBPCBUILDER_E_OPEN_FAIL;
    ZUB_RETURN_IF_FAILED(m_nodeOutput->Open());
    m_consumed = m_dropped = m_nodeCount = 0;
    m_droppedRanges.clear();
    try {
        hr = ReplayNode(root, nullptr);
    } catch (const std::bad_alloc&) {
        hr = ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    ZUB_RETURN_IF_FAILED(hr);
    ZUB_RETURN_IF_FAILED(FlushAll(*m_nodeOutput, ZUBPCBUILDER_E_WRITE_FAIL));
    m_pointCount -= m_dropped;
    if (m_dropped && m_observer) m_observer->Update(m_dropped);
    m_subdivisionPlanned = true;
    return S_OK;
}

// Keeps at least a leaf's window of records from the window's start, or all that are left; the
// plans still reading the buffer are waited for before its records move.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::FillPlanWindow(PlanWindow& w) {
    const uint64_t left = m_pointCount - w.read + (w.end - w.begin);
    if (w.end - w.begin >= std::min(w.leafWindow, left)) return S_OK;
    w.Wait();
    const uint64_t held = w.end - w.begin;
    char* records = w.records.get();
    auto* codes = reinterpret_cast<uint64_t*>(w.codes.get());
    std::memmove(records, records + w.begin * m_recordSize, held * m_recordSize);
    std::memmove(codes, codes + w.begin, held * sizeof(uint64_t));
    w.begin = 0;
    w.end = held;
    const uint64_t n = std::min(w.capacity - held, m_pointCount - w.read);
    ZUB_RETURN_IF_FAILED(m_sortedInput->Read(records + held * m_recordSize, n * m_recordSize));
    const auto order = Order();
    const uint32_t rs = m_recordSize;
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(held, held + n, 1u << 14), loop.Tasks([&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t i = r.begin(); i != r.end(); ++i) codes[i] = order.Code(records + i * rs);
    }));
    loop.Joined();
    w.end += n;
    w.read += n;
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::PlanStreamed(PlanWindow& w, ZubPCBuildNode& node, bool volumeTestAllowed) {
    if (w.nodes.load(std::memory_order_relaxed) > w.maxNodes) return S_OK;  // given up: the tree is not used
    ZUB_RETURN_IF_FAILED(FillPlanWindow(w));
    if (w.begin == w.end) return S_FALSE;
    const auto* codes = reinterpret_cast<const uint64_t*>(w.codes.get());
    if (node.depth >= 0 && !NodeContains(node, codes[w.begin])) return S_FALSE;
    const uint64_t spanEnd = node.depth < 0 ? kCodeEnd : node.code + morton::CodeSpan(node.depth);
    auto nodeEnd = [&]() {
        return static_cast<uint64_t>(std::lower_bound(codes + w.begin, codes + w.end, spanEnd) - codes);
    };
    uint64_t end = nodeEnd();
    if (end < w.end || w.read == m_pointCount) {
        WindowRecords source = w.Source();
        source.recordSize = m_recordSize;
        const uint64_t begin = w.begin;
        w.begin = end;
        if (!w.planning) w.order.Start();
        w.planning = true;
        w.plans.run(w.order.Tasks([this, source, &node, begin, end, volumeTestAllowed] {
            PlanNode(source, node, begin, end, volumeTestAllowed);
        }));
        return S_OK;
    }
    if (node.depth <= morton::kMaxDepth - 1) {
        bool kept = false;
        for (uint32_t c = 0; c < 8; ++c) {
            auto child = std::make_unique<ZubPCBuildNode>(node.depth + 1, static_cast<uint8_t>(c),
                                                          morton::ChildCode(node.code, node.depth, c));
            const HRESULT hr = PlanStreamed(w, *child, volumeTestAllowed);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE) continue;  // an empty child is freed and its slot stays empty
            node.children[c] = std::move(child);
            kept = true;
            w.Grow(1);  // past the count, the calls after this one return at once
        }
        return kept ? S_OK : S_FALSE;
    }
    // A cell of the finest depth with more records than a leaf holds keeps the first ones.
    WindowRecords source = w.Source();
    source.recordSize = m_recordSize;
    PlanLeaf(source, node, w.begin, w.begin + m_maxLeafPoints);
    node.records = 0;
    for (;;) {
        node.records += end - w.begin;
        w.begin = end;
        if (end < w.end || w.read == m_pointCount) break;
        ZUB_RETURN_IF_FAILED(FillPlanWindow(w));
        codes = reinterpret_cast<const uint64_t*>(w.codes.get());
        end = nodeEnd();
    }
    return S_OK;
}

template <typename T>
void ZubPCOctreeBuilder<T>::ReleaseSubdivisionStreams() {
    m_sortedInput.reset();
    m_nodeOutput.reset();
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::Subdivide(ZubPCBuildNode& node, ZubPCBuildNodeGroup* group, bool volumeTestAllowed) {
    if (WindowCount() == 0) return S_FALSE;
    if (!m_sortedInput || !m_nodeOutput) return ZUBPCBUILDER_E_OPEN_FAIL;
    if (node.depth >= 0 && !NodeContains(node, WindowCode(m_windowBegin))) return S_FALSE;
    const bool opensGroup = node.depth == -1 || node.depth % 3 == 0;
    ZubPCBuildNodeGroup own;
    ZubPCBuildNodeGroup& mine = opensGroup ? own : *group;
    const bool full = WindowCount() > m_maxLeafPoints;
    const bool lastInNode = full && NodeContains(node, WindowCode(m_windowBegin + WindowCount() - 1));
    HRESULT hr;
    if (lastInNode && node.depth <= morton::kMaxDepth - 1)
        hr = SplitNode(node, mine, volumeTestAllowed);
    else if (volumeTestAllowed && node.depth < morton::kMaxDepth && !KeepAsLeaf(node))
        hr = SplitNode(node, mine, false);
    else
        hr = MakeLeaf(node, mine, lastInNode);
    if (opensGroup && SUCCEEDED(hr)) {
        const HRESULT written = WriteGroup(own);
        if (FAILED(written)) return written;
    }
    return hr;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SplitNode(ZubPCBuildNode& node, ZubPCBuildNodeGroup& group, bool volumeTestAllowed) {
    bool kept = false;
    for (uint32_t c = 0; c < 8; ++c) {
        auto child = std::make_unique<ZubPCBuildNode>(node.depth + 1, static_cast<uint8_t>(c),
                                                      morton::ChildCode(node.code, node.depth, c));
        const HRESULT hr = Subdivide(*child, &group, volumeTestAllowed);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) continue;  // an empty child is freed and its slot stays empty
        node.children[c] = std::move(child);
        kept = true;
    }
    if (!kept) return S_FALSE;
    group.push_back(&node);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MakeLeaf(ZubPCBuildNode& node, ZubPCBuildNodeGroup& group, bool limitToLeafPoints) {
    if (limitToLeafPoints) {
        // A single cell holds more than a leaf may: the leaf is offered exactly the first limit records.
        const uint64_t end = m_windowEnd;
        m_windowEnd = m_windowBegin + m_maxLeafPoints;
        TakeLeafPoints(node);
        m_windowEnd = end;
    } else {
        TakeLeafPoints(node);
    }
    ZUB_RETURN_IF_FAILED(SkipToNextNode(node));
    if (node.pointsTaken == 0) return S_FALSE;
    group.push_back(&node);
    return S_OK;
}

template <typename T>
void ZubPCOctreeBuilder<T>::TakeLeafPoints(ZubPCBuildNode& node) {
    node.firstPoint = m_consumed;
    const uint64_t end = m_windowBegin + WindowCount();
    while (m_windowBegin < end) {
        const char* record = WindowRecord(m_windowBegin);
        if (node.depth >= 0 && !NodeContains(node, WindowCode(m_windowBegin))) break;
        const auto* colour = reinterpret_cast<const uint8_t*>(record + m_colourOffset);
        for (int b = 0; b < 4; ++b) node.colourSums[b] += colour[b];
        ++node.pointsTaken;
        ++m_consumed;
        ++m_windowBegin;
    }
    node.pointCount = node.pointsTaken;
    if (node.pointsTaken)
        for (uint64_t& sum : node.colourSums) sum /= node.pointsTaken;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SkipToNextNode(const ZubPCBuildNode& node) {
    const uint64_t spanEnd = node.depth < 0 ? kCodeEnd : node.code + morton::CodeSpan(node.depth);
    const uint64_t droppedBefore = m_dropped;
    for (;;) {
        // The window is sorted by code: the first record of the next node by binary search.
        uint64_t lo = m_windowBegin, hi = m_windowEnd;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (WindowCode(mid) < spanEnd)
                lo = mid + 1;
            else
                hi = mid;
        }
        const bool foundInWindow = lo < m_windowEnd;
        m_dropped += lo - m_windowBegin;
        m_windowBegin = lo;
        ZUB_RETURN_IF_FAILED(RefillWindow());
        if (foundInWindow || m_consumed + m_dropped == m_pointCount) break;
    }
    if (m_dropped != droppedBefore)
        m_droppedRanges.push_back({m_consumed + droppedBefore, m_consumed + m_dropped});
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RefillWindow() {
    const uint64_t left = m_pointCount - m_consumed - m_dropped;  // records not taken nor skipped yet
    const uint64_t held = m_windowEnd - m_windowBegin;
    if (held >= std::min(m_windowRecords, left)) return S_OK;
    const uint64_t capacity = m_intake.size() / m_recordSize;
    if (m_windowBegin > 0) {
        std::memmove(m_intake.data(), WindowRecord(m_windowBegin), held * m_recordSize);
        std::memmove(m_windowCodes.data(), m_windowCodes.data() + m_windowBegin, held * sizeof(uint64_t));
        m_windowBegin = 0;
        m_windowEnd = held;
    }
    const uint64_t n = std::min(capacity - held, left - held);
    ZUB_RETURN_IF_FAILED(m_sortedInput->Read(m_intake.data() + m_windowEnd * m_recordSize, n * m_recordSize));
    // Every record's code is computed once, when it enters the window.
    const auto order = Order();
    for (uint64_t i = m_windowEnd; i < m_windowEnd + n; ++i) m_windowCodes[i] = order.Code(WindowRecord(i));
    m_windowEnd += n;
    return S_OK;
}

template <typename T>
bool ZubPCOctreeBuilder<T>::KeepAsLeaf(const ZubPCBuildNode& node) const {
    return VolumeTestKeeps(node, m_windowBegin, m_windowBegin + WindowCount(),
                           [this](uint64_t i) { return WindowRecord(i); }, [this](uint64_t i) { return WindowCode(i); });
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteGroup(ZubPCBuildNodeGroup& group) {
    uint64_t leafTotal = 0;
    for (ZubPCBuildNode* node : group) ZUB_RETURN_IF_FAILED(WriteNodeRecord(*node, leafTotal));
    if (m_observer) m_observer->Update(leafTotal);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteNodeRecord(ZubPCBuildNode& node, uint64_t& leafTotal) {
    if (node.HasChildren()) {
        uint64_t present = 0, sums[4] = {0, 0, 0, 0};
        for (uint32_t c = 0; c < 8; ++c) {
            auto& child = node.children[c];
            if (!child) continue;
            node.childIndices[c] = child->index;
            node.pointCount += child->pointCount;
            for (int b = 0; b < 4; ++b) sums[b] += child->colourSums[b];
            node.firstPoint = std::min(node.firstPoint, child->firstPoint);
            ++present;
            child.reset();  // its record is written; only the index was still needed
        }
        for (int b = 0; b < 4; ++b) node.colourSums[b] = sums[b] / present;
    } else {
        leafTotal += node.pointCount;
    }
    if (m_nodeCount >= kMaxNodeCount) return ZUBPCBUILDER_E_REFITNODES;
    node.index = m_nodeCount;
    ZubPCOctreeAccelNodeV5 record;
    record.index = node.index;
    for (uint32_t c = 0; c < 8; ++c)
        record.children[c] = node.childIndices[c] == morton::kNullCode ? node.index : node.childIndices[c];
    record.firstPoint = node.firstPoint;
    record.pointCount = node.pointCount;
    record.code = node.code;
    record.depth = node.depth;
    for (int b = 0; b < 4; ++b) record.colour[b] = static_cast<uint8_t>(node.colourSums[b]);
    if (m_inMemoryBuild) {
        m_table.push_back(record);
        ++m_nodeCount;
        return S_OK;
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(ZubPCOctreeAccelNodeV5::SIZE);
    zubpc::ByteWriter writer(buffer);
    record.Write(writer);
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(ZubPCOctreeAccelNodeV5::SIZE));
    ZUB_RETURN_IF_FAILED(WriteAll(*m_nodeOutput, buffer.data(), buffer.size(), ZUBPCBUILDER_E_WRITE_FAIL));
    ++m_nodeCount;
    return S_OK;
}

#define ZUB_INSTANTIATE_NODES(T)                                                                        \
    template HRESULT ZubPCOctreeBuilder<T>::BuildNodes(uint64_t);                                       \
    template HRESULT ZubPCOctreeBuilder<T>::BuildNodesPlanned(uint64_t);                                \
    template HRESULT ZubPCOctreeBuilder<T>::FillPlanWindow(PlanWindow&);                                \
    template HRESULT ZubPCOctreeBuilder<T>::PlanStreamed(PlanWindow&, ZubPCBuildNode&, bool);           \
    template void ZubPCOctreeBuilder<T>::ReleaseSubdivisionStreams();                                   \
    template HRESULT ZubPCOctreeBuilder<T>::Subdivide(ZubPCBuildNode&, ZubPCBuildNodeGroup*, bool);     \
    template HRESULT ZubPCOctreeBuilder<T>::SplitNode(ZubPCBuildNode&, ZubPCBuildNodeGroup&, bool);     \
    template HRESULT ZubPCOctreeBuilder<T>::MakeLeaf(ZubPCBuildNode&, ZubPCBuildNodeGroup&, bool);      \
    template void ZubPCOctreeBuilder<T>::TakeLeafPoints(ZubPCBuildNode&);                               \
    template HRESULT ZubPCOctreeBuilder<T>::SkipToNextNode(const ZubPCBuildNode&);                      \
    template HRESULT ZubPCOctreeBuilder<T>::RefillWindow();                                             \
    template bool ZubPCOctreeBuilder<T>::KeepAsLeaf(const ZubPCBuildNode&) const;                       \
    template HRESULT ZubPCOctreeBuilder<T>::WriteGroup(ZubPCBuildNodeGroup&);                           \
    template HRESULT ZubPCOctreeBuilder<T>::WriteNodeRecord(ZubPCBuildNode&, uint64_t&);
ZUB_INSTANTIATE_NODES(float)
ZUB_INSTANTIATE_NODES(double)
