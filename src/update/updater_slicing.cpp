// The slicing of a merge: the rewritten subtrees of the overlay are cut into octree nodes of at most
// the leaf limit, their leaves' points are appended to the cloud's columns and every new node gets
// the next record index, children before parents. With more than one thread, the leaves the walk
// will meet are sliced ahead on other threads into buffers of their own, a bounded number at a
// time; the walk appends them in its own order, so every stream and record is the one-thread one.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/metadata_info.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "update/updater.h"

bool ZubPCUpdater::OpenInterleavedStreams() {
    ZubPCUpdOverlayNode* root = m_overlay.GetRoot();
    if (!root || !m_repository) return false;
    std::vector<ZubPCUpdOverlayNode*> stack{root};
    while (!stack.empty()) {
        ZubPCUpdOverlayNode* n = stack.back();
        stack.pop_back();
        for (int o = 7; o >= 0; --o)
            if (n->Children[o]) stack.push_back(n->Children[o]);
        if (!n->IsLeaf() || n->StreamName.empty()) continue;
        auto& held = m_interleavedStreams[n->StreamName];
        // A stream that cannot be opened is not held; reading a leaf from it fails later.
        if (!held) held.reset(m_repository->CreateTemporaryInputStream(JexUnicodeString(n->StreamName)));
        if (!held) m_interleavedStreams.erase(n->StreamName);
    }
    return true;
}

ZubPCInputStream* ZubPCUpdater::ReadBackStream(const std::string& name, SliceIo& io) {
    auto held = m_interleavedStreams.find(name);
    if (held == m_interleavedStreams.end() || !held->second) return nullptr;
    if (!io.streams) return held->second.get();
    // A thread of its own reads through a stream of its own: a stream has one position.
    std::unique_ptr<ZubPCInputStream>& own = (*io.streams)[name];
    if (!own) own.reset(m_repository->CreateTemporaryInputStream(JexUnicodeString(name)));
    return own.get();
}

template <typename F>
HRESULT ZubPCUpdater::ForEachRecordBatch(const ZubPCUpdOverlayNode& x, SliceIo& io, F&& f) {
    ZubPCInputStream* held = ReadBackStream(x.StreamName, io);
    if (!held) return ZUBPCUPDATER_E_READ_FAIL;
    ZubPCInputStream& stream = *held;
    const uint64_t batch = std::max<uint64_t>(m_batchRecords, 1);
    std::vector<char> records;
    for (uint64_t r = 0; r < x.PointCount; r += batch) {
        const uint64_t n = std::min(batch, x.PointCount - r);
        const uint64_t bytes = n * m_recordStride;
        ZUB_RETURN_IF_FAILED(stream.Seek((x.FirstPoint + r) * m_recordStride));
        records.resize(bytes);
        if (stream.Read(records.data(), bytes) != static_cast<int64_t>(bytes)) return ZUBPCUPDATER_E_READ_FAIL;
        ZUB_RETURN_IF_FAILED(f(records.data(), n));
    }
    return S_OK;
}

struct ZubPCUpdater::SliceAhead {
    struct Leaf {
        ZubPCUpdOverlayNode* node = nullptr;
        uint64_t records = 0;
        bool split = false;
        std::atomic<int> state{kWaiting};
        HRESULT hr = S_OK;
        uint64_t ids = 0, points = 0, count = 0;  // as the leaf's slicing counted them from 0
        ZubPCUpdOverlay::NodeStorage made;
        std::vector<char> columns;
        std::vector<uint64_t> batches;
    };
    static constexpr int kWaiting = 0, kSlicing = 1, kSliced = 2;

    std::deque<Leaf> leaves;  // in the walk's order
    std::unordered_map<const ZubPCUpdOverlayNode*, size_t> index;
    std::function<void(Leaf&, SliceIo&)> slice;
    size_t window = 1;   // leaves sliced or being sliced ahead of the walk, at most
    uint64_t limit = 1;  // records of a leaf sliced ahead, at most: larger ones are the walk's
    uint64_t budget = 1;  // records of the leaves started and not yet appended, at most
    size_t started = 0;
    uint64_t held = 0;
    std::atomic<bool> stop{false};
    tbb::enumerable_thread_specific<StreamMap> streams;
    tbb::task_group group;

    void Add(ZubPCUpdOverlayNode& node, bool split) {
        if (node.PointCount > limit) return;
        index.emplace(&node, leaves.size());
        leaves.emplace_back();
        leaves.back().node = &node;
        leaves.back().records = node.PointCount;
        leaves.back().split = split;
    }
    bool Holds(const ZubPCUpdOverlayNode& node) const { return index.count(&node) != 0; }
    // Slices the leaf unless another thread has begun it.
    void Run(Leaf& leaf) {
        int waiting = kWaiting;
        if (!leaf.state.compare_exchange_strong(waiting, kSlicing, std::memory_order_acq_rel)) return;
        if (stop.load(std::memory_order_relaxed)) {
            leaf.hr = E_ABORT;
        } else {
            SliceIo io{&streams.local(), &leaf.made, &leaf.columns, &leaf.batches, nullptr};
            slice(leaf, io);
        }
        leaf.state.store(kSliced, std::memory_order_release);
        leaf.state.notify_all();
    }
    // The leaf of `node`, sliced; the leaves after it are started up to the window.
    Leaf& Take(const ZubPCUpdOverlayNode& node) {
        const size_t at = index.at(&node);
        for (const size_t end = std::min(leaves.size(), at + 1 + window); started < end; ++started) {
            Leaf* leaf = &leaves[started];
            if (started > at && held + leaf->records > budget) break;
            held += leaf->records;
            group.run([this, leaf] { Run(*leaf); });
        }
        Leaf& leaf = leaves[at];
        Run(leaf);
        for (int s = leaf.state.load(std::memory_order_acquire); s != kSliced;
             s = leaf.state.load(std::memory_order_acquire))
            leaf.state.wait(s, std::memory_order_acquire);
        if (at < started) held -= leaf.records;
        return leaf;
    }
    // Ends the slicing ahead; the overlay takes every node made, also of leaves never appended.
    void Finish(ZubPCUpdOverlay& overlay) {
        stop.store(true, std::memory_order_relaxed);
        group.wait();
        // Each leaf's end orders its thread's work (its nodes and streams) before what follows.
        for (Leaf& leaf : leaves) (void)leaf.state.load(std::memory_order_acquire);
        for (Leaf& leaf : leaves) overlay.AdoptNodes(leaf.made);
        streams.clear();
    }
};

bool ZubPCUpdater::FindLeavesAhead(ZubPCUpdOverlayNode& x, uint32_t leafLimit, bool split, SliceAhead& ahead) const {
    if (x.PointCount == 0) return true;
    if (!x.Modified) {
        for (ZubPCUpdOverlayNode* c : x.Children) {
            if (!c) continue;
            bool appended = false, covered = false;
            if (FAILED(m_overlay.ClassifyForSlicing(*c, appended, covered))) return false;
            if (!covered && !FindLeavesAhead(*c, leafLimit, split, ahead)) return false;
        }
        return true;
    }
    if (x.IsLeaf()) {
        // A leaf of the existing containers is written by the walk itself.
        if (!x.StreamName.empty()) ahead.Add(x, split);
        return true;
    }
    bool childSplit = split;
    if (x.PointCount <= leafLimit || x.Depth >= morton::kMaxDepth) {
        // The walk writes the node as one leaf from its children's points.
        if (!split || x.Depth >= morton::kMaxDepth || m_overlay.ChildrenFillHalf(x)) return true;
        childSplit = false;
    }
    for (ZubPCUpdOverlayNode* c : x.Children)
        if (c && !FindLeavesAhead(*c, leafLimit, childSplit, ahead)) return false;
    return true;
}

HRESULT ZubPCUpdater::AppendSlicedAhead(ZubPCUpdOverlayNode& x, SliceAhead& ahead, uint64_t& next, uint64_t& total,
                                        uint64_t& count) {
    SliceAhead::Leaf& leaf = ahead.Take(x);
    m_overlay.AdoptNodes(leaf.made);
    // The batches the slicing kept before any failure of its own, as the walk would have appended them.
    HRESULT hr = S_OK;
    const char* at = leaf.columns.data();
    for (const uint64_t n : leaf.batches) {
        hr = AppendColumns(at, n);
        if (FAILED(hr)) break;
        at += n * m_recordStride;  // a batch's columns together take its records' bytes
    }
    std::vector<char>().swap(leaf.columns);
    std::vector<uint64_t>().swap(leaf.batches);
    ZUB_RETURN_IF_FAILED(hr);
    ZUB_RETURN_IF_FAILED(leaf.hr);
    // Every node left below the leaf was numbered and placed from 0.
    std::vector<ZubPCUpdOverlayNode*> stack{&x};
    while (!stack.empty()) {
        ZubPCUpdOverlayNode* n = stack.back();
        stack.pop_back();
        n->Id += next;
        n->FirstPoint += total;
        for (ZubPCUpdOverlayNode* c : n->Children)
            if (c) stack.push_back(c);
    }
    next += leaf.ids;
    total += leaf.points;
    count = leaf.count;
    return leaf.hr;
}

namespace {

// The first code after the cell of (code, depth).
uint64_t CellEnd(uint64_t code, int32_t depth) { return code + (uint64_t{1} << (57 - 3 * depth)); }

}  // namespace

template <typename T>
HRESULT ZubPCUpdater::SplitLeaf(ZubPCUpdOverlayNode& x, const Functor<T>& functor, SliceIo& io) {
    if (!x.Loadable) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    if (x.Depth >= morton::kMaxDepth) return ZUBPCUPDATER_E_SLICING_FAIL;  // a grid cell has no children
    const bool colours = m_layout->GetMetaDataSize("DEF_COLOR") == 4;
    ZubPCUpdOverlay::NodeStorage made;
    ZubPCUpdOverlayNode* child = nullptr;
    uint64_t sums[4] = {};
    int octant = -1;
    uint64_t first = x.FirstPoint;
    auto finish = [&] {
        if (!child) return;
        if (child->PointCount > 0) {
            for (int i = 0; i < 4; ++i) child->Color[i] = static_cast<uint32_t>(sums[i] / child->PointCount);
            first += child->PointCount;
            x.SetChild(child, static_cast<uint8_t>(octant));
        } else {
            made.pop_back();
        }
        child = nullptr;
    };
    auto start = [&](int o) {
        made.push_back(std::make_unique<ZubPCUpdOverlayNode>());
        child = made.back().get();
        child->Depth = x.Depth + 1;
        child->Octant = static_cast<uint8_t>(o);
        child->Code = x.Code | (uint64_t(o) << (57 - 3 * child->Depth));
        child->StreamName = x.StreamName;
        child->FirstPoint = first;
        std::fill(std::begin(sums), std::end(sums), 0);
        octant = o;
    };
    const HRESULT hr = ForEachRecordBatch(x, io, [&](const char* records, uint64_t n) -> HRESULT {
        for (uint64_t i = 0; i < n; ++i) {
            const char* record = records + i * m_recordStride;
            T xyz[3];
            std::memcpy(xyz, record + m_positionOffset, sizeof(xyz));
            const uint64_t code = functor(xyz);
            // Records are in Morton order: each octant's records follow one another.
            while (!child || code < child->Code || code >= CellEnd(child->Code, child->Depth)) {
                finish();
                if (octant >= 7) return ZUBPCUPDATER_E_MORTON_INCONSISTENCY;  // a record outside the cell
                start(octant + 1);
            }
            const double p[3] = {static_cast<double>(xyz[0]), static_cast<double>(xyz[1]),
                                 static_cast<double>(xyz[2])};
            child->AddToBox(p);
            if (colours)
                for (int c = 0; c < 4; ++c) sums[c] += static_cast<uint8_t>(record[m_colorOffset + c]);
            ++child->PointCount;
        }
        return S_OK;
    });
    finish();
    if (FAILED(hr)) {
        for (ZubPCUpdOverlayNode*& c : x.Children) c = nullptr;  // the made nodes go with `made`
        return hr;
    }
    if (io.made)
        for (auto& n : made) io.made->push_back(std::move(n));
    else
        m_overlay.AdoptNodes(made);
    return S_OK;
}

HRESULT ZubPCUpdater::AppendColumns(const char* columns, uint64_t n) {
    const uint32_t count = m_layout->GetMetaDataCount();
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bytes = n * m_layout->GetMetaDataSize(i);
        ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(bytes));
        ZubPCMetaDataContainer& target = *m_targetContainers[i];
        ZUB_RETURN_IF_FAILED(target.Write(columns, n));
        target.Seek(target.Tell() + n);
        columns += bytes;
    }
    if (m_observer) m_observer->Update(n);
    return S_OK;
}

HRESULT ZubPCUpdater::WriteLeafFromStream(ZubPCUpdOverlayNode& x, uint64_t& written, SliceIo& io) {
    const uint32_t columns = m_layout->GetMetaDataCount();
    if (m_targetContainers.size() != columns) return ZUBPCUPDATER_E_INVALID_METADATA;
    std::vector<char> own;
    std::vector<char>& out = io.columns ? *io.columns : own;
    ZUB_RETURN_IF_FAILED(ForEachRecordBatch(x, io, [&](const char* records, uint64_t n) -> HRESULT {
        // The batch column after column, as the containers take it.
        const size_t from = io.columns ? out.size() : 0;
        out.resize(from + n * m_recordStride);
        char* at = out.data() + from;
        for (uint32_t i = 0; i < columns; ++i) {
            const uint32_t size = m_layout->GetMetaDataSize(i), offset = m_layout->GetMetaDataOffset(i);
            for (uint64_t r = 0; r < n; ++r) std::memcpy(at + r * size, records + r * m_recordStride + offset, size);
            at += n * size;
        }
        if (io.batches)
            io.batches->push_back(n);
        else
            ZUB_RETURN_IF_FAILED(AppendColumns(out.data(), n));
        written += n;
        return S_OK;
    }));
    return S_OK;
}

HRESULT ZubPCUpdater::WriteLeafFromContainers(ZubPCUpdOverlayNode& x, uint64_t& written) {
    if (!m_repository) return ZUBPCUPDATER_E_NO_REPOSITORY;
    const uint32_t columns = m_layout->GetMetaDataCount();
    if (m_targetContainers.size() != columns || m_sourceContainers.size() != columns)
        return ZUBPCUPDATER_E_INVALID_METADATA;
    const uint64_t batch = std::max<uint64_t>(m_batchRecords, 1);
    HRESULT first = S_OK;
    std::vector<char> values;
    for (uint32_t i = 0; i < columns; ++i) {
        ZubPCMetaDataContainer& source = *m_sourceContainers[i];
        ZubPCMetaDataContainer& target = *m_targetContainers[i];
        const uint32_t size = m_layout->GetMetaDataSize(i);
        const uint64_t at = target.Tell();
        HRESULT hr = S_OK;
        for (uint64_t r = 0; r < x.PointCount && SUCCEEDED(hr); r += batch) {
            const uint64_t n = std::min(batch, x.PointCount - r);
            values.resize(n * size);
            source.Seek(x.FirstPoint + r);
            target.Seek(at + r);
            hr = source.Read(values.data(), n);
            if (SUCCEEDED(hr)) hr = m_repository->CheckDiskSpace(values.size());
            if (SUCCEEDED(hr)) hr = target.Write(values.data(), n);
        }
        // The columns stay aligned whatever happened to this one.
        target.Seek(at + x.PointCount);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    written += x.PointCount;
    return first;
}

HRESULT ZubPCUpdater::WriteLeafPoints(ZubPCUpdOverlayNode& x, uint64_t& written, SliceIo& io) {
    if (x.PointCount == 0) return S_FALSE;
    if (x.IsLeaf()) {
        if (!x.Loadable) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
        return x.StreamName.empty() ? WriteLeafFromContainers(x, written) : WriteLeafFromStream(x, written, io);
    }
    // Children made for ordering: the node stays one leaf, its points stored octant by octant.
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = x.Children[o];
        if (!c) continue;
        ZUB_RETURN_IF_FAILED(WriteLeafPoints(*c, written, io));
        x.ClearChild(o);
    }
    return S_OK;
}

HRESULT ZubPCUpdater::WriteLeaf(ZubPCUpdOverlayNode& x, uint64_t& next, uint64_t& total, SliceIo& io) {
    uint64_t written = 0;
    ZUB_RETURN_IF_FAILED(WriteLeafPoints(x, written, io));
    if (written != x.PointCount) return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    x.FirstPoint = total;
    total += x.PointCount;
    x.StreamName.clear();
    x.Id = next++;
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdater::SliceUnchanged(ZubPCUpdOverlayNode& x, const Functor<T>& functor, uint64_t& next,
                                     uint64_t& total, uint32_t leafLimit, uint64_t& count, bool split,
                                     SliceIo& io) {
    uint32_t children = 0, appended = 0;
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = x.Children[o];
        if (!c) continue;
        ++children;
        bool isAppended = false, covered = false;
        ZUB_RETURN_IF_FAILED(m_overlay.ClassifyForSlicing(*c, isAppended, covered));
        if (covered) {
            // A split product of the overlay inside an existing node: no node of the new version.
            x.ClearChild(o);
            if (isAppended) ++appended;
            continue;
        }
        uint64_t sub = 0;
        ZUB_RETURN_IF_FAILED(Slice(*c, functor, next, total, leafLimit, sub, split, io));
        if (c->PointCount > 0) count += sub;
    }
    if (appended != 0 && !(appended == 8 && children == 8)) return ZUBPCUPDATER_E_SLICING_FAIL;
    const bool covered = m_overlay.IsCoveredByExisting(x);
    if (x.Id == ZubPCUpdOverlayNode::kNone && covered)
        x.Id = next++;
    else if (x.Id == ZubPCUpdOverlayNode::kNone || covered)
        return ZUBPCUPDATER_E_INVALID_NODE_ID;
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdater::Slice(ZubPCUpdOverlayNode& x, const Functor<T>& functor, uint64_t& next, uint64_t& total,
                            uint32_t leafLimit, uint64_t& count, bool split, SliceIo& io) {
    // A leaf sliced ahead is not read here before its slicing is over.
    if (io.ahead && io.ahead->Holds(x)) return AppendSlicedAhead(x, *io.ahead, next, total, count);
    count = 1;
    if (x.PointCount == 0) return S_OK;
    if (!x.Modified) return SliceUnchanged(x, functor, next, total, leafLimit, count, split, io);
    // A grid cell (depth 19) cannot be split: it is one leaf whatever it holds.
    const bool deepest = x.Depth >= morton::kMaxDepth;
    bool childSplit = split;
    if (x.PointCount <= leafLimit || deepest) {
        if (!split || deepest) return WriteLeaf(x, next, total, io);
        if (x.IsLeaf()) ZUB_RETURN_IF_FAILED(SplitLeaf(x, functor, io));
        if (m_overlay.ChildrenFillHalf(x)) return WriteLeaf(x, next, total, io);
        childSplit = false;
    }
    if (x.IsLeaf()) ZUB_RETURN_IF_FAILED(SplitLeaf(x, functor, io));
    bool first = true;
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = x.Children[o];
        if (!c) continue;
        uint64_t sub = 0;
        ZUB_RETURN_IF_FAILED(Slice(*c, functor, next, total, leafLimit, sub, childSplit, io));
        if (c->PointCount == 0) {
            x.ClearChild(o);
            continue;
        }
        count += sub;
        if (first) x.FirstPoint = c->FirstPoint;
        first = false;
    }
    x.StreamName.clear();
    x.Id = next++;
    return S_OK;
}


template <typename T>
HRESULT ZubPCUpdater::SliceTree(ZubPCUpdOverlayNode& root, const Functor<T>& functor, uint64_t& next, uint64_t& total,
                                uint32_t leafLimit, uint64_t& count) {
    SliceIo io;
    const size_t threads = std::min<size_t>(
        static_cast<size_t>(tbb::this_task_arena::max_concurrency()),
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    if (threads <= 1) return Slice(root, functor, next, total, leafLimit, count, true, io);
    SliceAhead ahead;
    ahead.window = 4 * threads;
    // Each leaf sliced ahead holds all its records at once: a bounded number of batches.
    ahead.limit = kBatchesAhead * std::max<uint64_t>(m_batchRecords, 1);
    ahead.budget = threads * ahead.limit;
    ahead.slice = [&](SliceAhead::Leaf& leaf, SliceIo& own) {
        uint64_t ids = 0, points = 0;
        leaf.hr = Slice(*leaf.node, functor, ids, points, leafLimit, leaf.count, leaf.split, own);
        leaf.ids = ids;
        leaf.points = points;
    };
    FindLeavesAhead(root, leafLimit, true, ahead);
    io.ahead = &ahead;
    const HRESULT hr = Slice(root, functor, next, total, leafLimit, count, true, io);
    ahead.Finish(m_overlay);
    return hr;
}

template HRESULT ZubPCUpdater::SliceTree<float>(ZubPCUpdOverlayNode&, const Functor<float>&, uint64_t&, uint64_t&,
                                                uint32_t, uint64_t&);
template HRESULT ZubPCUpdater::SliceTree<double>(ZubPCUpdOverlayNode&, const Functor<double>&, uint64_t&, uint64_t&,
                                                 uint32_t, uint64_t&);
