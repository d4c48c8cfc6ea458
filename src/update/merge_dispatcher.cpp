/*
 * Merges a new scan into an existing cloud by walking an overlay tree and deciding, cell by cell,
 * which old points stay and which new ones enter. Run checks the inputs, lets ConfigureRun set
 * requests, query and distances, and starts the double dispatch; InitDoubleDispatchTraversal then
 * reads the record offsets and sets the root cluster. The walk keeps its position in Current,
 * Pending and Requeued, while each cluster carries its overlay node as extended data.
 * ClusterDispatch cuts the old node to the cell, gathers the new nodes, selects the kept points
 * and either writes the cell or leaves its points where they are. Run finally collects the results
 * from the writers.
 */
#include "update/merge_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cloud/node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "operators/kd_tree.h"
#include "update/byte_value_query.h"
#include "update/overlap_query.h"
#include "update/update_overlap.h"

namespace {

constexpr const char* kPruning = "DEF_UPD_PRUNING";
constexpr zubpc::StreamFlags kRead = zubpc::StreamFlags(13);
// Bit 63 is out of reach of the codes built by ChildCellCode, whose highest octant ends at bit 59,
// so this value cannot collide with a real cell.
constexpr uint64_t kNullCode = 0x8000000000000000ull;

// The cast is unchecked: it holds only for clusters whose extended data was set to an overlay
// node. Constness is dropped because the dispatch updates the node in place; a cluster without
// extended data gives null, which callers test.
ZubPCUpdOverlayNode* OverlayNodeOf(const ZubPCNodeCluster& cluster) {
    return static_cast<ZubPCUpdOverlayNode*>(const_cast<void*>(cluster.GetExtendedData()));
}

// A relation of the overlay that names a cache node of the shown tree.
bool NamesCacheNode(uint32_t relation) {
    // The appended flag is masked off to compare the kind, yet a relation that carries the flag is
    // still refused by the test below.
    const uint32_t kind = relation & ~uint32_t{ZubPCUpdOverlay::kAppended};
    return (relation & ZubPCUpdOverlay::kAppended) == 0 &&
           (kind == ZubPCUpdOverlay::kSame || kind == ZubPCUpdOverlay::kCacheContains);
}

// The code of a child cell; the null code below depth 19.
uint64_t ChildCellCode(uint64_t code, int depth, int octant) {
    // Each level takes three bits, from the top down: octant 3 below the root (depth -1) gives 3
    // << 57, below depth 0 it gives 3 << 54, and below depth 18 the shift is 0. One level further
    // the shift would be negative, which is undefined.
    if (depth > 18) return kNullCode;
    return code | (uint64_t(octant) << (3 * (18 - depth)));
}

// Squared x-y distance of a point to a box (0 inside).
template <typename T>
double SquaredDistance2D(const T* p, const double (&min)[3], const double (&max)[3]) {
    // The height is ignored. For a box from 0 to 10 on both axes, the point (13, 5) has gaps 3 and
    // 0 and gives 9; callers therefore compare with squared distances.
    double d = 0;
    for (int a = 0; a < 2; ++a) {
        const double v = static_cast<double>(p[a]);
        const double gap = v < min[a] ? min[a] - v : (v > max[a] ? v - max[a] : 0.0);
        d += gap * gap;
    }
    return d;
}

}  // namespace

// Only the address of the configuration is kept, so it must outlive the dispatcher. The values set
// here are starting values; ConfigureRun replaces the thread limit and the settings of the other
// side for each run.
template <typename T>
ZubPCUpdMergeDispatcher<T>::ZubPCUpdMergeDispatcher(const zubpc::UpdateConfig& config) : UpdateConfig(&config) {
    Configuration.reserved = 1;
    Configuration.threadLimit = 1;
    Configuration.neighbours = 0;
    Configuration.otherNeighbours = 0;
    Configuration.phantomNeighbours = 0;
    Configuration.phantomOtherNeighbours = 0;
    Configuration.distanceThreshold = -1.0f;
    Configuration.otherDistanceThreshold = -1.0f;
    Configuration.phantomDistanceThreshold = -1.0f;
    Configuration.phantomOtherDistanceThreshold = -1.0f;
}

template <typename T>
ZubPCUpdMergeDispatcher<T>::~ZubPCUpdMergeDispatcher() = default;

// ---- the run ----

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::Run(ZubPointCloudImpl& existing, const Functor& functor,
                                        const zubpc::upd::MergeLayout& layout, ZubPCUpdOverlay& overlay,
                                        ZubPointCloudImpl& scan, ZubPCUpdInterleavedWriters& writers,
                                        std::vector<ZubPCUpdOverlayNode*>& written,
                                        const ZubPCMetaDataMapping& mapping, ZubPCUpdaterObserver* observer) {
    zubpc::CoordinateSystem a, b;
    ZUB_RETURN_IF_FAILED(existing.GetCoordinateSystem(a));
    ZUB_RETURN_IF_FAILED(scan.GetCoordinateSystem(b));
    // Positions are copied out of the raw records as three values of T, so both clouds must store
    // their coordinates in exactly that precision.
    const auto own = sizeof(T) == 4 ? zubpc::SINGLE_PRECISION : zubpc::DOUBLE_PRECISION;
    if (a != own || b != own) return ZUBPCUPDATER_E_INCOMPATIBLE_COORD_SYSTEM;

    // These are borrowed pointers: the caller keeps the clouds, overlay, writers and observer
    // alive for the whole run.
    ExistingCloud = &existing;
    NewCloud = &scan;
    Observer = observer;
    Mapping = mapping;
    Overlay = &overlay;
    OverlayRoot = overlay.GetRoot();
    FunctorT = functor;
    Writers = &writers;
    int level = 0;
    existing.GetSeedPlacement(ExistingSeedCode, level);
    ExistingSeedLevel = level;
    Repository = existing.GetDataRepositoryPtr();
    if (!Repository) return ZUBPCUPDATER_E_NO_REPOSITORY;
    const ZubPCMetaDataInfo* source = mapping.GetSource();
    // ConfigureRun uses one index for both the mapping entries and the names of the source layout,
    // so the two counts must agree.
    if (!source || mapping.GetEntries().size() != source->GetMetaDataCount())
        return ZUBPCUPDATER_E_INVALID_METADATA_MAPPING;
    UpdaterLayout = layout;

    HRESULT hr = ConfigureRun(static_cast<uint32_t>(UpdateConfig->GetUpdateScanType()));
    if (FAILED(hr)) return hr;

    // Whole nodes are loaded while the merge runs; both settings are restored on every path.
    struct LoadableNodes {
        ZubPointCloudImpl& cloud;
        uint32_t saved;
        // A saved value of 0 means the setting already was what the merge needs, so neither the
        // constructor nor the destructor touches it.
        explicit LoadableNodes(ZubPointCloudImpl& c) : cloud(c), saved(c.GetSettings().GetLoadableNode()) {
            if (saved != 0) cloud.GetSettings().SetLoadableNode(0);
        }
        ~LoadableNodes() {
            if (saved != 0) cloud.GetSettings().SetLoadableNode(saved);
        }
    };
    // Both guards live until Run returns, so they cover the dispatch and the gathering after it.
    const LoadableNodes keepExisting(existing), keepScan(scan);
    // The result is held back rather than returned at once, because the nodes made by the writers
    // must reach the overlay in either case.
    hr = existing.DoubleDispatch(scan, this, Configuration, zubpc::OPERATOR_DRIVEN);

    // Gather what the writers made, also after a failure: the merge resets the overlay then.
    written.clear();
    // A first pass counts the nodes so that the list is allocated once.
    size_t total = 0;
    writers.ForEach([&](ZubPCUpdInterleavedWriter& w) { total += w.GetWritten().size(); });
    written.reserve(total);
    writers.ForEach([&](ZubPCUpdInterleavedWriter& w) {
        overlay.AdoptNodes(w.GetNodes());
        written.insert(written.end(), w.GetWritten().begin(), w.GetWritten().end());
        // The lists are emptied after copying, otherwise a later run with the same writers would
        // report these nodes again.
        w.GetWritten().clear();
        w.GetWrittenOther().clear();
    });
    return hr;
}

// Requests, the other side's query and the dispatch configuration of the scan type.
template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::ConfigureRun(uint32_t scanType) {
    const ZubPCMetaDataInfo* layout = Mapping.GetSource();
    HRESULT hr = S_OK;
    // Every metadata of the existing layout is read from the existing cloud, but only the mapped
    // ones are requested from the scan, which has no counterpart for the rest. The first failure
    // ends the loop.
    for (uint32_t i = 0; i < Mapping.GetEntries().size() && SUCCEEDED(hr); ++i) {
        const char* name = layout->GetMetaDataName(i);
        hr = RequestData(name, kRead);
        if (SUCCEEDED(hr) && Mapping[i].mapped) hr = RequestOtherData(name, kRead);
    }
    ZubPCIQuery* query = nullptr;
    if (SUCCEEDED(hr) && scanType == 1) {
        hr = RequestOtherData(zubpc::kUpdOverlapName, kRead);
        query = new ZubPCUpdOverlapQuery;
    } else if (SUCCEEDED(hr) && (scanType == 2 || scanType == 3)) {
        // Both sides need the pruning byte: SelectKept reads it from the old records, while on the
        // scan side it feeds the query, which is given the value 0.
        hr = RequestData(kPruning, kRead);
        if (SUCCEEDED(hr)) hr = RequestOtherData(kPruning, kRead);
        const uint8_t enters = 0;
        query = new ZubPCUpdByteValueQuery(kPruning, &enters);
    }
    // Queries left from an earlier run are removed first, so a dispatcher that is used again does
    // not filter by the old scan type.
    if (SUCCEEDED(hr)) hr = ClearQueries();
    if (SUCCEEDED(hr)) hr = ClearOtherQueries();
    if (SUCCEEDED(hr) && query) {
        hr = AddOtherQuery(query);  // takes over the reference on success
        // Clearing the pointer keeps the release below from dropping a reference that now belongs
        // to the dispatcher. On a failure the pointer is still set and the query is released here.
        if (SUCCEEDED(hr)) query = nullptr;
    }
    if (query) query->Release();

    DeltaProximity = static_cast<float>(UpdateConfig->GetDeltaProximityDistance());
    DeltaBDProximity = static_cast<float>(UpdateConfig->GetDeltaBDProximityDistance());
    // Squares are prepared once because the point tests compare squared distances: a proximity of
    // 0.5 is tested as 0.25.
    DeltaProximitySq = DeltaProximity * DeltaProximity;
    DeltaBDProximitySq = DeltaBDProximity * DeltaBDProximity;
    Configuration.threadLimit = JexThreads::GetProcessorsNumber();
    Configuration.exactLayout = 1;
    Configuration.otherNeighbours = scanType == 1 ? 112 : 80;
    // Scan type 1 compares old points with new points around them, so its clusters must also pair
    // new nodes up to DeltaProximity outside the cell. The other types decide by the pruning byte
    // alone and need no margin.
    Configuration.otherDistanceThreshold = scanType == 1 ? DeltaProximity : 0.0f;
    Configuration.phantomOtherNeighbours = 80;
    Configuration.phantomOtherDistanceThreshold = 0.0f;
    return hr;
}

// Depends on ConfigureRun having made its requests, since the strides and offsets read here
// describe the records that result from them.
template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                                const zubpc::TraversalConfig&) {
    const uint32_t scanType = static_cast<uint32_t>(UpdateConfig->GetUpdateScanType());
    MainRecordStride = GetTotalMetaDataSize();
    MainPositionOffset = GetMetaDataOffset("DEF_POSITION");
    // Without colour the offset is 0, which is also a possible real offset; code that reads colour
    // must test the colour size instead.
    MainColorOffset = UpdaterLayout.colorSize ? GetMetaDataOffset("DEF_COLOR") : 0;
    if (scanType == 2 || scanType == 3) PruningOffset = GetMetaDataOffset(kPruning);
    OtherRecordStride = GetOtherTotalMetaDataSize();
    OtherPositionOffset = GetOtherMetaDataOffset("DEF_POSITION");
    if (scanType == 1) OtherOverlapOffset = GetOtherMetaDataOffset(zubpc::kUpdOverlapName);
    const uint32_t colorSize = UpdaterLayout.colorSize ? GetMetaDataSize("DEF_COLOR") : 0;
    ZUB_RETURN_IF_FAILED(zubpc::upd::CheckMergeLayout({MainRecordStride, MainPositionOffset, MainColorOffset, colorSize},
                                                      UpdaterLayout));

    // The writers' mapping: each existing metadata at its place in the other walk's records.
    const ZubPCMetaDataInfo* layout = Mapping.GetSource();
    // The list is rebuilt for each traversal. An unmapped entry gets its size only, so the writers
    // can still account for its place in the record.
    Fields.assign(Mapping.GetEntries().size(), {});
    for (uint32_t i = 0; i < Fields.size(); ++i) {
        Fields[i].size = layout->GetMetaDataSize(i);
        if (!Mapping[i].mapped) continue;
        Fields[i].mapped = true;
        Fields[i].offset = GetOtherMetaDataOffset(layout->GetMetaDataName(i));
        Mapping.Map(i, Fields[i].offset);
    }

    Pending.clear();
    Requeued.clear();
    if (!OverlayRoot) return ZUBPCUPDATER_E_INVALID_OVERLAY;
    // Depth -1 with code 0 stands for the root, one level above the eight cells of depth 0. It may
    // start with a node on either side, on both or on neither.
    ZubPCNodeCluster root(0, -1);
    root.SetExtendedData(OverlayRoot);
    if (NamesCacheNode(Overlay->ClassifyExisting(*OverlayRoot))) {
        const ZubPointCloudNode node = CacheNode(Overlay->GetExistingCache(), OverlayRoot->ExistingIndex);
        if (node.IsValid()) root.SetMainNode(node);
    }
    if (NamesCacheNode(Overlay->ClassifyNew(*OverlayRoot))) {
        const ZubPointCloudNode node = CacheNode(Overlay->GetNewCache(), OverlayRoot->NewIndex);
        if (node.IsValid()) root.GetOtherNodes().push_back(node);
    }
    Current = root;
    return S_OK;
}

// No cache or no index gives an invalid node rather than an error, so callers test IsValid before
// attaching it.
template <typename T>
ZubPointCloudNode ZubPCUpdMergeDispatcher<T>::CacheNode(const ZubNodeCache* cache, uint64_t index) const {
    if (!cache || index == ZubPCUpdOverlayNode::kNone) return {};
    return cache->GetNode(index);
}

// ---- the walk over the overlay ----

template <typename T>
void ZubPCUpdMergeDispatcher<T>::RestartTraversal() {
    // Pending must be emptied before the swap, because its contents become the new Requeued.
    // Anything left there would be walked a second time.
    Pending.clear();
    if (Requeued.empty()) {
        Current = ZubPCNodeCluster();
        return;
    }
    Pending.swap(Requeued);
    Current = Pending.back();
    Pending.pop_back();
}

template <typename T>
bool ZubPCUpdMergeDispatcher<T>::TraversalEnd() {
    // Both tests are needed: while the last cluster is being handled the stack is already empty,
    // but Current is still valid.
    return !Current.IsValid() && Pending.empty();
}

// Only pushes clusters; Current changes with the next Pop. S_FALSE tells that nothing lies below
// the current cluster.
template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::DescendThroughHierarchy() {
    ZubPCUpdOverlayNode* x = OverlayNodeOf(Current);
    if (!x) return ZUBPCUPDATER_E_INVALID_OVERLAY;
    bool pushed = false;
    ZubPCNodeCluster child;
    if (!x->IsLeaf()) {
        // The octants are pushed from 7 down to 0 because the stack returns the last one first, so
        // cells are visited in ascending Morton order.
        for (int o = 7; o >= 0; --o) {
            if (!MakeChildCluster(Current, o, child)) continue;
            Pending.push_back(child);
            pushed = true;
        }
    } else if (MakeChildCluster(Current, -1, child)) {
        // An overlay leaf can still meet new nodes that have children. The same cell is pushed
        // again with those nodes replaced by their children, so only the scan side goes down.
        Pending.push_back(child);
        pushed = true;
    }
    return pushed ? S_OK : S_FALSE;
}

// An empty stack leaves an invalid Current, which is the state TraversalEnd looks for.
template <typename T>
void ZubPCUpdMergeDispatcher<T>::Pop() {
    if (Pending.empty()) {
        Current = ZubPCNodeCluster();
        return;
    }
    Current = Pending.back();
    Pending.pop_back();
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::LoadableNodeCluster(const ZubPCNodeCluster& cluster, int& loadable) {
    const ZubPCUpdOverlayNode* x = OverlayNodeOf(cluster);
    if (!x) return ZUBPCUPDATER_E_INVALID_OVERLAY;
    if (!x->IsLeaf()) return E_FAIL;  // only overlay leaves are loaded
    return ZubPCDoubleDispatcher::LoadableNodeCluster(cluster, loadable);
}

template <typename T>
void ZubPCUpdMergeDispatcher<T>::RequeueCurrentNodeCluster() {
    // The copy waits outside the running walk until RestartTraversal turns this list into the
    // stack; the last one requeued is then taken first.
    Requeued.push_back(Current);
}

template <typename T>
ZubPCNodeCluster ZubPCUpdMergeDispatcher<T>::GetCurrentNodeCluster() {
    return Current;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::PhantomOthNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                                                   const ZubPointCloudNode& node,
                                                                   zubpc::eNeighbours mask, float threshold) {
    // Any result other than S_OK, S_FALSE included, is final: the test below can only narrow what
    // the base class accepts.
    const HRESULT base = ZubPCDoubleDispatcher::PhantomOthNodePairIntersection(min, max, node, mask, threshold);
    if (base != S_OK) return base;
    double cmin[3], cmax[3];
    if (!node.GetSpaceBoundingBox(cmin, cmax)) return ZUBPCUPDATER_E_INVALID_BOUNDING_BOX;
    const auto contains = [](const double (&amin)[3], const double (&amax)[3], const double (&bmin)[3],
                             const double (&bmax)[3]) {
        // Equal borders count as contained. A box from 0 to 8 contains one from 4 to 8, but 0 to 8
        // and 4 to 12 merely overlap, and such a pair is refused.
        for (int a = 0; a < 3; ++a)
            if (bmin[a] < amin[a] || bmax[a] > amax[a]) return false;
        return true;
    };
    return contains(min, max, cmin, cmax) || contains(cmin, cmax, min, max) ? S_OK : S_FALSE;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::BuildRootExtendedData(ZubPCNodeCluster& cluster) {
    cluster.SetExtendedData(OverlayRoot);
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::BuildChildExtendedData(ZubPCNodeCluster& child, const ZubPCNodeCluster& parent) {
    ZubPCUpdOverlayNode* x = OverlayNodeOf(parent);
    if (!x) return ZUBPCUPDATER_E_INVALID_OVERLAY;
    // A child one level deeper takes the overlay child of its octant, which may be null. Any other
    // child is the same cell seen again, as MakeChildCluster makes for octant -1, and keeps the
    // parent's overlay node.
    if (child.GetDepth() == parent.GetDepth() + 1 && child.GetOctant() >= 0)
        child.SetExtendedData(x->Children[child.GetOctant()]);
    else
        child.SetExtendedData(x);
    return S_OK;
}

// The functor works in T, whereas the pair tests take doubles, so the corners are widened here.
template <typename T>
void ZubPCUpdMergeDispatcher<T>::CellBox(uint64_t code, int depth, double (&min)[3], double (&max)[3]) const {
    T lo[3], hi[3];
    FunctorT.GetCellBoundingBox(code, static_cast<uint32_t>(depth), lo, hi);
    for (int a = 0; a < 3; ++a) {
        min[a] = static_cast<double>(lo[a]);
        max[a] = static_cast<double>(hi[a]);
    }
}

template <typename T>
bool ZubPCUpdMergeDispatcher<T>::MakeChildCluster(const ZubPCNodeCluster& parent, int octant, ZubPCNodeCluster& out) {
    out = ZubPCNodeCluster();
    ZubPCUpdOverlayNode* p = OverlayNodeOf(parent);
    if (!p) return false;
    ZubPCUpdOverlayNode* x = octant < 0 ? p : p->Children[octant];
    if (!x) return false;
    const bool self = octant < 0;
    // The same cell keeps its code and depth. A real child adds its octant to the parent's code,
    // counted from 0 at the root: octant 5 below the root has depth 0 and code 5 << 57.
    out = self ? ZubPCNodeCluster(parent.GetCode(), parent.GetDepth())
               : ZubPCNodeCluster(ChildCellCode(parent.GetDepth() < 0 ? 0 : parent.GetCode(), parent.GetDepth(),
                                                octant),
                                  parent.GetDepth() + 1);
    bool needed = false;
    if (FAILED(Overlay->NeedsExistingSide(*x, needed))) {
        out = ZubPCNodeCluster();
        return false;
    }
    out.SetExtendedData(x);
    // A cell that needs no existing side gets just its own new node, with no neighbours. Repeating
    // such a cell would yield the same cluster, so for octant -1 the answer is false and the
    // descent ends.
    if (!needed) {
        if (NamesCacheNode(Overlay->ClassifyNew(*x))) {
            const ZubPointCloudNode node = CacheNode(Overlay->GetNewCache(), x->NewIndex);
            if (node.IsValid()) out.GetOtherNodes().push_back(node);
        }
        return !self;
    }
    const uint32_t existingRelation = Overlay->ClassifyExisting(*x);
    // The existing node attached here need not match the cell; CutExisting later cuts it to the
    // cell.
    if (existingRelation != ZubPCUpdOverlay::kInsideNode && NamesCacheNode(existingRelation)) {
        const ZubPointCloudNode node = CacheNode(Overlay->GetExistingCache(), x->ExistingIndex);
        if (node.IsValid()) out.SetMainNode(node);
    }
    double min[3], max[3];
    CellBox(out.GetCode(), out.GetDepth(), min, max);
    // A new node stays paired while it lies within the configured distance of the cell box, so for
    // scan type 1 nodes of neighbouring cells are carried down too.
    const auto pairs = [&](const ZubPointCloudNode& m) {
        return NodePairDistanceThreshold(min, max, m, Configuration.otherNeighbours,
                                         Configuration.otherDistanceThreshold) == S_OK;
    };
    bool examined = false;
    for (const ZubPointCloudNode& m : parent.GetOtherNodes()) {
        examined = true;
        if (!m.IsValid() || !pairs(m)) continue;
        // The scan side descends together with the overlay: a node is replaced by those of its
        // children that still pair with the smaller cell.
        if (m.HasChildren()) {
            ZubPointCloudNode children[8];
            if (!m.GetChildren(children)) continue;
            for (const ZubPointCloudNode& c : children)
                if (c.IsValid() && pairs(c)) out.GetOtherNodes().push_back(c);
        } else {
            // A node without children that cannot be loaded either has no points to offer, so no
            // cluster is made for the cell.
            if (!m.IsLoadable()) {
                out = ZubPCNodeCluster();
                return false;
            }
            // A childless node is carried down unchanged and can become larger than the cell;
            // CollectNewNodes then slices it.
            out.GetOtherNodes().push_back(m);
        }
    }
    // A real child is dispatched even without new nodes, as its old points still have to be
    // judged. The same cell is repeated only if the parent had new nodes to refine.
    return examined || !self;
}

// ---- one cell ----

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::CutExisting(const ZubPCNodeCluster& cluster, const Batch& batch,
                                                OldSide& old) const {
    // Without an existing node the caller's OldSide stays as it was, with an invalid node that
    // counts as zero old points.
    if (batch.empty()) return S_OK;
    const auto& [records, node] = batch.front();
    uint64_t code = 0;
    int32_t depth = 0;
    uint32_t seed[3];
    std::copy(FunctorT.GetSeed(), FunctorT.GetSeed() + 3, seed);
    // Cluster codes are relative to the functor's seed, but the existing node uses the seed of its
    // own cloud. Slicing with the unconverted code would select the wrong cell.
    if (!zubpc::ConvertMortonCode(cluster.GetCode(), cluster.GetDepth(), morton::Encode(seed[0], seed[1], seed[2]),
                                  static_cast<int32_t>(FunctorT.GetDepth()), ExistingSeedCode, ExistingSeedLevel,
                                  code, depth))
        return ZUBPCUPDATER_E_MORTON_CONVERSION_FAIL;
    const char* found = nullptr;
    ZubPointCloudNode cut;
    if (!node.TargetSpaceCode(code, depth, records, MainRecordStride, MainPositionOffset, found, cut))
        return ZUBPCUPDATER_E_SLICING_FAIL;
    // A cut that claims points but has no records would be read through a null pointer later, so
    // it is refused here; an empty cut is accepted.
    if (cut.IsValid() && cut.GetClusterPoints() > 0 && !found) return ZUBPCUPDATER_E_SLICING_FAIL;
    old.node = cut;
    old.records = found;
    old.sliced = cut.IsValid() && cut.IsSlice();
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::CollectNewNodes(uint64_t c, int d, const Batch& other, NewEntries& out) const {
    // The root covers the whole code range, so its span is the largest value and the test below
    // skips the comparison for it.
    const uint64_t span = d < 0 ? ~uint64_t{0} : morton::CodeSpan(d);
    for (const auto& [records, n] : other) {
        if (n.GetClusterPoints() == 0) continue;
        const uint64_t cn = n.GetCode();
        const int dn = n.GetDepth();
        // Nodes at least as deep as the cell are taken whole if their code falls in its range.
        // With c = 64 and a span of 8, code 70 is accepted and 72 is not. The order matters: cn >=
        // c is tested first because the unsigned difference would wrap around.
        if (dn >= d && (d < 0 || (cn >= c && cn - c < span))) {
            out.push_back({cn, dn, records, n.GetClusterPoints()});
            continue;
        }
        // A deeper node that failed the range test belongs to a neighbouring cell; it is left out
        // of the written points but still serves the selection.
        if (dn > d) continue;
        if (!morton::NodeContains(cn, dn, c)) continue;
        // The new node is larger than the cell: it is cut to the cell and is the cell's only one.
        if (!out.empty()) return ZUBPCUPDATER_E_MORTON_INCONSISTENCY;
        const char* found = nullptr;
        ZubPointCloudNode slice;
        if (!n.TargetSpaceCode(c, d, records, OtherRecordStride, OtherPositionOffset, found, slice))
            return ZUBPCUPDATER_E_SLICING_FAIL;
        if (slice.IsValid() && slice.GetClusterPoints() > 0) {
            if (!found) return ZUBPCUPDATER_E_SLICING_FAIL;
            out.push_back({slice.GetCode(), slice.GetDepth(), found, slice.GetClusterPoints()});
        }
        // One covering node settles the cell, even when its slice is empty, so the rest is not
        // looked at. S_FALSE is a success code and does not stop ClusterDispatch.
        return S_FALSE;
    }
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::SelectKept(const ZubPCNodeCluster& cluster, const OldSide& old,
                                               const NewEntries& entries, std::vector<uint32_t>& kept) const {
    const uint32_t scanType = static_cast<uint32_t>(UpdateConfig->GetUpdateScanType());
    const uint32_t method = static_cast<uint32_t>(UpdateConfig->GetUpdateMethod());
    const uint64_t m = old.node.IsValid() ? old.node.GetClusterPoints() : 0;
    // With no old points there is nothing to select, and the scan type and method are not checked
    // for such a cell.
    if (m == 0) return S_OK;
    if (scanType == 0 || scanType > 3) return ZUBPCUPDATER_E_INCOMPATIBLE_UPDATE_PARAMETERS;
    // Scan type 1 accepts the methods 0 to 2, the types 2 and 3 only 0 and 2.
    if ((scanType == 1 && method > 2) || (scanType != 1 && method != 0 && method != 2))
        return ZUBPCUPDATER_E_INCOMPATIBLE_UPDATE_PARAMETERS;
    if (scanType != 1) {
        kept = zubpc::upd::KeptByPruningByte(old.records, m, MainRecordStride, PruningOffset);
        return S_OK;
    }
    double min[3], max[3];
    // A slice is measured by the box of its cell, a whole node by its own bounding box.
    if (old.sliced)
        CellBox(cluster.GetCode(), cluster.GetDepth(), min, max);
    else if (!old.node.GetBoundingBox(min, max))
        return ZUBPCUPDATER_E_INVALID_BOUNDING_BOX;
    std::vector<std::vector<uint32_t>> near(entries.size());
    for (size_t e = 0; e < entries.size(); ++e)
        for (uint64_t j = 0; j < entries[e].count && j <= UINT32_MAX; ++j) {
            T p[3];
            std::memcpy(p, entries[e].records + OtherRecordStride * j + OtherPositionOffset, sizeof(p));
            // Points farther from the box than DeltaProximity cannot be that near to an old point
            // inside it, so leaving them out of the tree loses no match. A point exactly at the
            // distance is taken.
            if (SquaredDistance2D(p, min, max) <= static_cast<double>(DeltaProximitySq))
                near[e].push_back(static_cast<uint32_t>(j));
        }
    return SelectKeptByOverlap(old, entries, near, kept);
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::SelectKeptByOverlap(const OldSide& old, const NewEntries& entries,
                                                        const std::vector<std::vector<uint32_t>>& near,
                                                        std::vector<uint32_t>& kept) const {
    // The lists in near are matched to the entries by position, so both must have the same length.
    if (entries.size() != near.size() || !old.records) return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    Batch batch;
    for (const auto& e : entries) {
        ZubPointCloudNode holder;
        // The tree is built from a batch of records and nodes; this node exists only to carry the
        // point count.
        holder.SetClusterPoints(e.count);
        batch.emplace_back(e.records, holder);
    }
    ZubPCKdTree<T> tree;
    if (!tree.Build(batch, near, OtherRecordStride, OtherPositionOffset)) return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    typename ZubPCKdTree<T>::RadiusResult found;
    found.SquaredRadius = static_cast<T>(DeltaProximitySq);
    found.Matches.reserve(1024);
    const uint64_t m = old.node.GetClusterPoints();
    for (uint64_t i = 0; i < m && i <= UINT32_MAX; ++i) {
        T p[3];
        std::memcpy(p, old.records + uint64_t{MainRecordStride} * i + MainPositionOffset, sizeof(p));
        // The result is reused for each old point, so matches of the previous point must go before
        // the search.
        found.Matches.clear();
        tree.RadiusSearch2D(tree.GetRoot(), p, found);
        // Only boundary points farther than the boundary distance leave an old point in place.
        const bool stays = std::all_of(found.Matches.begin(), found.Matches.end(), [&](const auto& match) {
            // The tree hands back the address of the position inside a record. Stepping back by
            // the position offset gives the record's start, from which the overlap byte is read.
            const char* record = reinterpret_cast<const char*>(tree.GetPoint(match.second)) - OtherPositionOffset;
            const auto byte = static_cast<uint8_t>(record[OtherOverlapOffset]);
            // With a proximity of 1.0 and a boundary distance of 0.5, a boundary point 0.8 away
            // gives 0.64 > 0.25 and the old point stays; at 0.4 away, 0.16 removes it. A single
            // match that is not a boundary point also removes it, and with no matches at all it
            // stays.
            return match.first > static_cast<T>(DeltaBDProximitySq) && zubpc::UpdOverlapIsBd(byte);
        });
        if (stays) kept.push_back(static_cast<uint32_t>(i));
    }
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) {
    ZubPCUpdOverlayNode* x = OverlayNodeOf(cluster);
    // The cluster must hold at most one existing node, something on at least one side, and its
    // overlay node. CutExisting relies on this when it takes just the front of the batch.
    if (batch.size() > 1 || (batch.empty() && other.empty()) || !x) return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    OldSide old;
    ZUB_RETURN_IF_FAILED(CutExisting(cluster, batch, old));
    const uint64_t m = old.node.IsValid() ? old.node.GetClusterPoints() : 0;
    NewEntries entries;
    ZUB_RETURN_IF_FAILED(CollectNewNodes(cluster.GetCode(), cluster.GetDepth(), other, entries));
    std::vector<uint32_t> kept;
    // An old point near the cell's border may have its replacement in a neighbouring cell: the
    // selection looks at every new node the cluster paired, not only those written here.
    NewEntries paired;
    for (const auto& [records, n] : other)
        if (n.GetClusterPoints() > 0) paired.push_back({n.GetCode(), n.GetDepth(), records, n.GetClusterPoints()});
    ZUB_RETURN_IF_FAILED(SelectKept(cluster, old, paired, kept));
    uint64_t newPoints = 0;
    for (const auto& e : entries) newPoints += e.count;
    if (!zubpc::upd::NodeChanges(UpdateConfig->GetEditionPruningThreshold(), m, kept.size(), newPoints)) {
        // An unchanged cell keeps its old points. If they are only part of a larger node, the
        // overlay node must still be made to describe that part; a whole node needs nothing.
        if (old.sliced) ZUB_RETURN_IF_FAILED(RefreshSliceNode(*x, old));
    } else {
        ZUB_RETURN_IF_FAILED(WriteNode(*x, old, std::move(kept), std::move(entries)));
    }
    // Progress is counted in old points, so a cell that holds only new points adds 0. Failed cells
    // return earlier and are not reported.
    if (Observer) Observer->Update(m);
    return S_FALSE;
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::WriteNode(ZubPCUpdOverlayNode& x, const OldSide& old, std::vector<uint32_t> kept,
                                              NewEntries entries) {
    bool created = false;
    // Each worker has its own writer, created on first use. A fresh one without a stream has
    // nowhere to write, so the cell fails.
    ZubPCUpdInterleavedWriter& w = Writers->Local(created);
    if (created && !w.HasStream()) return ZUBPCUPDATER_E_NO_THREAD_LOCAL_BUFFER;
    zubpc::upd::OldNodeRecords o;
    o.records = old.records;
    o.kept = std::move(kept);
    o.valid = old.node.IsValid();
    if (o.valid) {
        uint32_t seed[3];
        std::copy(FunctorT.GetSeed(), FunctorT.GetSeed() + 3, seed);
        // This is the reverse of the conversion in CutExisting: the old node's code is brought to
        // the functor's seed so that old and new points can be put in one Morton order.
        if (!zubpc::ConvertMortonCode(old.node.GetCode(), old.node.GetDepth(), ExistingSeedCode, ExistingSeedLevel,
                                      morton::Encode(seed[0], seed[1], seed[2]),
                                      static_cast<int32_t>(FunctorT.GetDepth()), o.code, o.depth))
            return ZUBPCUPDATER_E_MORTON_CONVERSION_FAIL;
    }
    zubpc::upd::MergeNodeWriter<T> writer({MainRecordStride, MainPositionOffset, MainColorOffset, UpdaterLayout.colorSize},
                                          OtherRecordStride, OtherPositionOffset, FunctorT, Fields);
    // The vectors are moved on, so neither kept nor entries may be used here after this call.
    return writer.Write(x, w, o, std::move(entries));
}

template <typename T>
HRESULT ZubPCUpdMergeDispatcher<T>::RefreshSliceNode(ZubPCUpdOverlayNode& x, const OldSide& old) const {
    // The node now refers to the slice's place among the existing points, with no stream name and
    // no modified mark, while box, count and colour are computed again for the slice alone.
    x.FirstPoint = old.node.GetFirstPoint();
    x.StreamName.clear();
    x.Modified = 0;
    x.Loadable = 1;
    x.PointCount = old.node.GetClusterPoints();
    x.ResetBox();
    uint64_t sums[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < x.PointCount; ++i) {
        const char* record = old.records + uint64_t{MainRecordStride} * i;
        T p[3];
        std::memcpy(p, record + MainPositionOffset, sizeof(p));
        x.AddToBox({static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])});
        // A plain char may be signed, in which case a channel of 200 would be added as -56; the
        // cast keeps it in 0 to 255. Colours of any size other than 4 leave the sums at 0.
        if (UpdaterLayout.colorSize == 4)
            for (int c = 0; c < 4; ++c) sums[c] += static_cast<uint8_t>(record[MainColorOffset + c]);
    }
    // The mean is rounded down: 10, 11 and 11 add up to 32 and give 10. The test avoids a division
    // by zero for an empty slice.
    for (int c = 0; c < 4; ++c) x.Color[c] = x.PointCount ? static_cast<uint32_t>(sums[c] / x.PointCount) : 0;
    return S_OK;
}

// The template bodies live in this source file and the header declares these two instances as
// extern, so another coordinate type needs its own line in both places.
template class ZubPCUpdMergeDispatcher<float>;
template class ZubPCUpdMergeDispatcher<double>;
