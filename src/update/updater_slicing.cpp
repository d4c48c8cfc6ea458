// The slicing of a merge: the rewritten subtrees of the overlay are cut into octree nodes of at most
// the leaf limit, their leaves' points are appended to the cloud's columns and every new node gets
// the next record index, children before parents.
#include <cstring>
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

template <typename F>
HRESULT ZubPCUpdater::ForEachRecordBatch(const ZubPCUpdOverlayNode& x, F&& f) {
    auto it = m_interleavedStreams.find(x.StreamName);
    if (it == m_interleavedStreams.end() || !it->second) return ZUBPCUPDATER_E_READ_FAIL;
    ZubPCInputStream& stream = *it->second;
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

namespace {

// The first code after the cell of (code, depth).
uint64_t CellEnd(uint64_t code, int32_t depth) { return code + (uint64_t{1} << (57 - 3 * depth)); }

}  // namespace

template <typename T>
HRESULT ZubPCUpdater::SplitLeaf(ZubPCUpdOverlayNode& x, const Functor<T>& functor) {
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
    const HRESULT hr = ForEachRecordBatch(x, [&](const char* records, uint64_t n) -> HRESULT {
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
    m_overlay.AdoptNodes(made);
    return S_OK;
}

HRESULT ZubPCUpdater::WriteLeafFromStream(ZubPCUpdOverlayNode& x, uint64_t& written) {
    const uint32_t columns = m_layout->GetMetaDataCount();
    if (m_targetContainers.size() != columns) return ZUBPCUPDATER_E_INVALID_METADATA;
    std::vector<char> column;
    ZUB_RETURN_IF_FAILED(ForEachRecordBatch(x, [&](const char* records, uint64_t n) -> HRESULT {
        for (uint32_t i = 0; i < columns; ++i) {
            const uint32_t size = m_layout->GetMetaDataSize(i), offset = m_layout->GetMetaDataOffset(i);
            column.resize(n * size);
            for (uint64_t r = 0; r < n; ++r)
                std::memcpy(column.data() + r * size, records + r * m_recordStride + offset, size);
            ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(column.size()));
            ZubPCMetaDataContainer& target = *m_targetContainers[i];
            ZUB_RETURN_IF_FAILED(target.Write(column.data(), n));
            target.Seek(target.Tell() + n);
        }
        if (m_observer) m_observer->Update(n);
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

HRESULT ZubPCUpdater::WriteLeafPoints(ZubPCUpdOverlayNode& x, uint64_t& written) {
    if (x.PointCount == 0) return S_FALSE;
    if (x.IsLeaf()) {
        if (!x.Loadable) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
        return x.StreamName.empty() ? WriteLeafFromContainers(x, written) : WriteLeafFromStream(x, written);
    }
    // Children made for ordering: the node stays one leaf, its points stored octant by octant.
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = x.Children[o];
        if (!c) continue;
        ZUB_RETURN_IF_FAILED(WriteLeafPoints(*c, written));
        x.ClearChild(o);
    }
    return S_OK;
}

HRESULT ZubPCUpdater::WriteLeaf(ZubPCUpdOverlayNode& x, uint64_t& next, uint64_t& total) {
    uint64_t written = 0;
    ZUB_RETURN_IF_FAILED(WriteLeafPoints(x, written));
    if (written != x.PointCount) return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    x.FirstPoint = total;
    total += x.PointCount;
    x.StreamName.clear();
    x.Id = next++;
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdater::SliceUnchanged(ZubPCUpdOverlayNode& x, const Functor<T>& functor, uint64_t& next,
                                     uint64_t& total, uint32_t leafLimit, uint64_t& count, bool split) {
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
        ZUB_RETURN_IF_FAILED(Slice(*c, functor, next, total, leafLimit, sub, split));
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
                            uint32_t leafLimit, uint64_t& count, bool split) {
    count = 1;
    if (x.PointCount == 0) return S_OK;
    if (!x.Modified) return SliceUnchanged(x, functor, next, total, leafLimit, count, split);
    // A grid cell (depth 19) cannot be split: it is one leaf whatever it holds.
    const bool deepest = x.Depth >= morton::kMaxDepth;
    bool childSplit = split;
    if (x.PointCount <= leafLimit || deepest) {
        if (!split || deepest) return WriteLeaf(x, next, total);
        if (x.IsLeaf()) ZUB_RETURN_IF_FAILED(SplitLeaf(x, functor));
        if (m_overlay.ChildrenFillHalf(x)) return WriteLeaf(x, next, total);
        childSplit = false;
    }
    if (x.IsLeaf()) ZUB_RETURN_IF_FAILED(SplitLeaf(x, functor));
    bool first = true;
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = x.Children[o];
        if (!c) continue;
        uint64_t sub = 0;
        ZUB_RETURN_IF_FAILED(Slice(*c, functor, next, total, leafLimit, sub, childSplit));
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

template HRESULT ZubPCUpdater::Slice<float>(ZubPCUpdOverlayNode&, const Functor<float>&, uint64_t&, uint64_t&,
                                            uint32_t, uint64_t&, bool);
template HRESULT ZubPCUpdater::Slice<double>(ZubPCUpdOverlayNode&, const Functor<double>&, uint64_t&, uint64_t&,
                                             uint32_t, uint64_t&, bool);
