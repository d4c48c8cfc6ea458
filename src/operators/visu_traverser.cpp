/*
 * Translates a cloud traversal into calls on the viewer's client and keeps the LOD cache in step
 * with the metadata requested for the walk. At the start of a walk it tries to lock the cache,
 * compares the metadata lists and, if needed, rebuilds or updates the entries before restarting
 * the cache's background work. During the walk, loaded nodes go to the client with their own
 * records, while out-of-core nodes are answered from the LOD cache. Descriptor lists owned by the
 * client are filled in place, so that it knows where each metadata lies in the source records and
 * in its packed layout.
 */
#include "operators/visu_traverser.h"

#include <limits>
#include <string>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"

namespace {

constexpr uint32_t kNoConversion = 0;
// The one conversion kind that the viewer does without converting the packed bytes again.
constexpr uint32_t kNativeConversion = 6;
constexpr uint32_t kConvertedSize = 4;
// Without the keep-native-size flag, a metadata takes three floats in the packed layout.
constexpr uint32_t kPackedSize = 12;
// Three 8-byte doubles, which do not fit the 12-byte packed slot without being converted.
constexpr uint32_t kThreeDoubles = 24;

// The client's counts are 32-bit: a larger node cannot be described to it.
bool FitsClientCount(uint64_t count) { return count <= std::numeric_limits<uint32_t>::max(); }

// Releases the LOD cache's client lock on every path out of the refresh.
class CacheUnlock {
public:
    // The guard does not take the lock: it must be constructed only after TryLock has succeeded,
    // or it would release a lock this thread does not hold.
    explicit CacheUnlock(ZubPCLODCache& cache) : m_cache(cache) {}
    ~CacheUnlock() { m_cache.Unlock(); }
    CacheUnlock(const CacheUnlock&) = delete;
    CacheUnlock& operator=(const CacheUnlock&) = delete;

private:
    ZubPCLODCache& m_cache;
};

ZubPCLODCache* FindLODCache(ZubPointCloudImpl& implementation) {
    ZubPCLODCache* cache = nullptr;
    return SUCCEEDED(implementation.GetLODCache(cache)) ? cache : nullptr;
}

}  // namespace

ZubPCVisuTraverser::ZubPCVisuTraverser(ZubPCVisuClient& client, ZubPointCloudImpl& implementation)
    : m_implementation(&implementation), m_client(&client) {
    m_client->Reset(0, 0);
}

ZubPCVisuTraverser::~ZubPCVisuTraverser() = default;

ZubPCVisuClient::NodeInfo ZubPCVisuTraverser::MakeNodeInfo(const ZubPointCloudNode& node) {
    ZubPCVisuClient::NodeInfo info;
    node.GetBoundingBox(info.min, info.max);
    info.code = node.GetCode();
    info.depth = static_cast<uint64_t>(static_cast<int64_t>(node.GetDepth()));
    return info;
}

HRESULT ZubPCVisuTraverser::NodeIntersection(const ZubPointCloudNode& node) {
    return m_client->NodeIntersection(MakeNodeInfo(node));
}

bool ZubPCVisuTraverser::DiscardNode(const ZubPointCloudNode& node) {
    // Only S_OK gives false; S_FALSE and every failure give true.
    return m_client->DiscardNode(MakeNodeInfo(node)) != S_OK;
}

HRESULT ZubPCVisuTraverser::OnInCoreNode(const char* data, const ZubPointCloudNode& node) {
    // The check must precede the narrowing cast, which would turn a count of 4294967296 into 0.
    if (!FitsClientCount(node.GetClusterPoints())) return ZUBPCOPERATOR_E_INVALID_NODE;
    const ZubPCVisuClient::NodeData records{data, static_cast<uint32_t>(node.GetClusterPoints()),
                                            GetTotalMetaDataSize()};
    return m_client->OnInCoreNode(node.GetOOCId(), records, MakeNodeInfo(node));
}

HRESULT ZubPCVisuTraverser::OnInCoreNodeEdit(char* data, const ZubPointCloudNode& node) {
    if (!FitsClientCount(node.GetClusterPoints())) return ZUBPCOPERATOR_E_INVALID_NODE;
    const ZubPCVisuClient::NodeData records{data, static_cast<uint32_t>(node.GetClusterPoints()),
                                            GetTotalMetaDataSize()};
    return m_client->OnInCoreNodeEdit(node.GetOOCId(), records, MakeNodeInfo(node));
}

bool ZubPCVisuTraverser::DiscardFiltering(const ZubPointCloudNode& node, bool dirty) {
    // A node too large to describe gets false without the client being asked.
    if (!FitsClientCount(node.GetClusterPoints())) return false;
    return m_client->DiscardFiltering(node.GetOOCId(), static_cast<uint32_t>(node.GetClusterPoints()), dirty) != S_OK;
}

HRESULT ZubPCVisuTraverser::LoadableNode(const ZubPointCloudNode& node, int& loadable) {
    const ZubPCLODNodeCache* lodNodes = m_implementation->GetLODNodeCache();
    if (!lodNodes) return ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE;
    // The base decides first, so `loadable` already holds its choice when the client is given the
    // chance to overwrite it.
    const HRESULT base = ZubPCTraverser::LoadableNode(node, loadable);
    uint32_t lodIndex = 0;
    double smallest = 0;
    double largest = 0;
    if (SUCCEEDED(lodNodes->FindLODNode(node.GetCode(), node.GetDepth(), lodIndex)) &&
        SUCCEEDED(lodNodes->GetLODNodeCoverageRadii(lodIndex, smallest, largest))) {
        // The client is asked only when the node has an LOD node with known radii, and it receives
        // the smaller radius. Apart from E_ABORT its answer is dropped: it acts through
        // `loadable`, and the base result is returned.
        if (m_client->LoadableNode(MakeNodeInfo(node), smallest, &loadable) == E_ABORT) return E_ABORT;
    }
    return base;
}

HRESULT ZubPCVisuTraverser::OnOutOfCoreNode(const ZubPointCloudNode& node) {
    ZubPCLODCache* cache = FindLODCache(*m_implementation);
    if (!cache) return ZUBPCLOD_E_NO_LOD_CACHE;
    const ZubPCLODNodeCache* lodNodes = m_implementation->GetLODNodeCache();
    if (!lodNodes) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    uint32_t lodIndex = 0;
    // The box starts as the node's own and is replaced by the LOD node's box below, while code and
    // depth stay those of the traversed node.
    ZubPCVisuClient::NodeInfo info = MakeNodeInfo(node);
    HRESULT hr = lodNodes->FindLODNode(node.GetCode(), node.GetDepth(), lodIndex);
    if (SUCCEEDED(hr)) hr = lodNodes->GetLODNodeBoundingBox(lodIndex, info.min, info.max);
    // The shared form keeps the records alive while the client reads them, however the cache's
    // worker replaces the entry meanwhile.
    ZubPCLODCache::Records held;
    uint32_t count = 0;
    const uint32_t pointSize = cache->GetPointSize();
    if (SUCCEEDED(hr)) hr = cache->GetLODNodePoints(lodIndex, held, count);
    if (hr == S_OK) {
        const ZubPCVisuClient::NodeData records{held ? held->data() : nullptr, count, pointSize};
        return m_client->OnLODNode(lodIndex, records, info);
    }
    // S_FALSE means success without points to send. With an LOD depth of 7, a node at depth 5 is
    // then reported as a leaf (5 + 2 == 7); at other depths S_FALSE is returned as it is.
    if (hr == S_FALSE && node.GetDepth() + 2 == lodNodes->GetDepth()) return m_client->OnLODLeaf(lodIndex);
    // A node that has no LOD node is not an error for the walk, so this failure is softened to
    // S_FALSE.
    if (hr == ZUBPCLOD_E_LOD_NOT_FOUND) return S_FALSE;
    return hr;
}

// Lays the descriptors out one after another in list order. For example, a 24-byte metadata
// without conversion or keep-native-size gets packed offset 0, sets needsConversion and takes 12
// bytes; a 2-byte one that keeps its native size then gets offset 12, and the packed stride is 14.
ZubPCVisuTraverser::LayoutResult ZubPCVisuTraverser::FillDescriptors(ZubPCVisuClient::MetadataList& list,
                                                                     const ZubPCMetaDataInfo& layout) {
    LayoutResult result;
    uint32_t packed = 0;
    for (ZubPCVisuClient::MetadataDescriptor& d : list) {
        const uint32_t size = layout.GetMetaDataSize(d.name);
        // A size of 0 means the layout cannot supply this metadata. Filling stops here, so this
        // descriptor and those after it keep their old values, and packedStride covers only the
        // ones before it.
        if (size == 0) {
            result.complete = false;
            break;
        }
        d.sourceOffset = layout.GetMetaDataOffset(d.name);
        d.packedOffset = packed;
        if (d.conversion != kNoConversion) {
            d.size = kConvertedSize;
            if (d.conversion != kNativeConversion) result.needsConversion = true;
        } else {
            d.size = size;
        }
        // The size added is the one after conversion, so a converted metadata with the flag takes
        // 4 bytes rather than its source size.
        if (d.keepNativeSize) {
            packed += d.size;
        } else {
            if (d.size == kThreeDoubles) result.needsConversion = true;
            packed += kPackedSize;
        }
    }
    result.packedStride = packed;
    return result;
}

void ZubPCVisuTraverser::InitializeCache() {
    const ZubPCMetaDataInfo* layout = GetMetadataInfo();
    if (!layout) return;
    const std::vector<std::string> names = GetMetaData();
    const std::vector<std::string> requested = m_client->GetRequestedMetadata();
    const LayoutResult filled = FillDescriptors(m_client->GetDisplayedMetadata(), *layout);
    // The vectors are compared element by element, so the same names in a different order also
    // count as differing.
    m_client->SetCacheLayout(names != requested, filled.packedStride, filled.complete);
}

HRESULT ZubPCVisuTraverser::InitTraversal(const zubpc::TraversalConfig&) {
    ZubPCLODCache* cache = FindLODCache(*m_implementation);
    if (!cache) return ZUBPCLOD_E_NO_LOD_CACHE;
    ZubPCLODNodeCache* lodNodes = m_implementation->GetLODNodeCache();
    if (!lodNodes) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    // The walk does not wait for the cache: if the lock is taken elsewhere, this refresh is
    // skipped with S_FALSE. A suspended cache is skipped in the same way, and the guard then gives
    // the lock back.
    if (!cache->TryLock()) return S_FALSE;
    CacheUnlock unlock(*cache);
    if (cache->IsSuspended()) return S_FALSE;
    return RefreshLODCache(*cache, *lodNodes);
}

// The cache's not-ready mark is the viewer's flag of the cache: it follows the LOD node cache, so a
// refresh after the LOD nodes have become ready rebuilds every entry.
HRESULT ZubPCVisuTraverser::RefreshLODCache(ZubPCLODCache& cache, ZubPCLODNodeCache& lodNodes) {
    const bool wasNotReady = cache.GetViewerFlag() != 0;
    const bool ready = lodNodes.IsReady();
    // The old flag must be read before this line overwrites it. The new value is stored ahead of
    // the early return below, so readiness is recorded even when the metadata list has not
    // changed.
    cache.SetViewerFlag(ready ? 0 : 1);
    std::vector<std::string> names;
    for (const auto& [name, flags] : GetRequestedMetaData()) names.push_back(name);
    uint32_t kind = ZubPCLODCache::kProcessRebuild;
    // Only the change from not ready to ready skips the comparison and keeps the full rebuild. In
    // the other cases the comparison picks the process mode, and an unchanged list needs no work.
    if (!wasNotReady || !ready) {
        kind = cache.CompareMetadataList(names);
        if (kind == ZubPCLODCache::kSameList) return S_FALSE;
    }
    ZUB_RETURN_IF_FAILED(cache.SetMetadataList(names));
    ZUB_RETURN_IF_FAILED(cache.RefreshQuery());
    cache.SetProcessMode(kind);
    HRESULT hr = S_OK;
    if (!ready) {
        m_client->OnLODNotReady();
    } else {
        // Background work must have stopped before Process runs on the entries. A failure in these
        // three steps returns at once, so the client gets neither the unloaded list nor a new LOD
        // layout.
        ZUB_RETURN_IF_FAILED(cache.Abort());
        ZUB_RETURN_IF_FAILED(cache.Wait());
        ZUB_RETURN_IF_FAILED(cache.Process());
        std::vector<uint32_t> unloaded;
        cache.GetUnloadedNodes(unloaded);
        m_client->OnUnloadedLODNodes(unloaded);
        // The result is kept rather than returned here, so the client's layout is set even when
        // the background work fails to start.
        hr = cache.StartAsync();
    }
    SetClientLODLayout(cache);
    return hr;
}

void ZubPCVisuTraverser::SetClientLODLayout(ZubPCLODCache& cache) {
    ZubPCVisuClient::MetadataList& displayed = m_client->GetDisplayedMetadata();
    ZubPCVisuClient::MetadataList& lod = m_client->GetLODMetadata();
    // The LOD list takes over the viewer's names, flags and conversions, and its offsets are then
    // computed against the cache's own layout. With two separate lists, the displayed one keeps
    // the offsets filled by InitializeCache; a client that returns the same list for both has them
    // overwritten.
    if (&lod != &displayed) lod = displayed;
    m_client->GetRequestedMetadata();
    const LayoutResult filled = FillDescriptors(lod, cache.GetMetaDataInfo());
    m_client->SetLODLayout(filled.needsConversion, filled.complete);
}
