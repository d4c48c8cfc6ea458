/*
 * Gives a viewer one object through which it walks a point cloud, receives its levels of detail
 * and queries or changes its state. A walk with metadata names goes through a traverser that is
 * created on first use and kept for later walks, while a walk without names copies LOD nodes out
 * one at a time and hands them to the client. Rebuilding the levels of detail resets the LOD cache
 * and then drops the traverser, so the next named walk makes a new one. Most other operations
 * forward to the cloud, its implementation or the LOD node cache, and fall back to a neutral value
 * or an error code when that object is absent.
 */
#include "operators/visu_proxy.h"

#include <cstring>
#include <mutex>
#include <new>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "host/math_box.h"
#include "operators/block_cloud.h"

namespace {

// Real versions are cut to 16 bits in GetLODVersion, so none of them can equal this value.
constexpr uint32_t kNoLODVersion = 0xFFFFFFFFu;

// What the client receives for one LOD node, copied while the cloud is locked.
struct LODNodeCopy {
    ZubPCVisuClient::NodeInfo info;
    std::vector<uint8_t> points;
    uint32_t count = 0;
    uint32_t pointSize = 0;
};

// The caller must hold the cloud's mutex, because the cache is read in several calls that have to
// describe the same node. The points are copied into `out`, which stays usable after the mutex is
// released. A failure part way leaves `out` partly filled, so it must then be dropped.
HRESULT CopyLODNode(const ZubPCLODNodeCache& lodNodes, uint32_t index, LODNodeCopy& out) {
    uint64_t code = 0;
    int32_t depth = 0;
    ZUB_RETURN_IF_FAILED(lodNodes.GetLODNodeMortonAndDepth(index, code, depth));
    ZUB_RETURN_IF_FAILED(lodNodes.GetLODNodeBoundingBox(index, out.info.min, out.info.max));
    ZUB_RETURN_IF_FAILED(lodNodes.GetLODNodePositionAndColor(index, out.count, out.points));
    out.info.code = code;
    // The signed widening turns a depth of -1 into 0xFFFFFFFFFFFFFFFF, the form that NodeInfo
    // promises for the root.
    out.info.depth = static_cast<uint64_t>(static_cast<int64_t>(depth));
    out.pointSize = lodNodes.GetPointSize();
    return S_OK;
}

// The cloud's mutex for one step, when there is an implementation.
std::unique_lock<std::mutex> LockCloud(ZubPointCloudImpl* impl) {
    // The default-constructed lock owns no mutex, so its destructor releases nothing.
    return impl ? std::unique_lock<std::mutex>(impl->GetMutex()) : std::unique_lock<std::mutex>();
}

}  // namespace

ZubPCVisuProxy::ZubPCVisuProxy(ZubPointCloud& cloud) : m_cloud(&cloud) {}

ZubPCVisuProxy::~ZubPCVisuProxy() = default;

HRESULT ZubPCVisuProxy::GetBoundingBox(JexMathBox& box) { return m_cloud->GetBoundingBox(box); }

HRESULT ZubPCVisuProxy::Traverse(ZubPCVisuClient* client, const std::vector<std::string>& names,
                                 const zubpc::TraversalConfig& config, zubpc::Algorithm algorithm) {
    if (!client) return ZUBPCOPERATOR_E_NO_OPERATOR;
    if (names.empty()) return SendLODNodes(client);
    ZubPointCloudImpl* impl = m_cloud->GetImpl();
    if (!m_traverser) {
        if (!impl) return ZUBPCOPERATOR_E_NO_OPERATOR;
        // The constructor calls the client's Reset(0, 0), so the client hears from the library
        // here, before the walk itself begins. The nothrow form yields null when memory runs out,
        // which the next line turns into an error code.
        m_traverser.reset(new (std::nothrow) ZubPCVisuTraverser(*client, *impl));
        if (!m_traverser) return ZUBPCOPERATOR_E_OUTOFMEMORY;
    }
    // The traverser calls the client of this walk, not one an earlier walk was given.
    m_traverser->SetClient(*client);
    ZubPCTraverser::RequestedData requests;
    for (const std::string& name : names) requests.emplace_back(name, zubpc::STREAM_SHARED_READER);
    m_traverser->SetRequestedData(requests);
    // The cache initialization is requested on the first walk and then not again until
    // ResetTraversal clears the flag. The flag is set before the walk runs, so a walk that fails
    // does not bring the request back.
    if (!m_traversalStarted) {
        m_traverser->RequestCacheInitialization();
        m_traversalStarted = true;
    }
    return m_cloud->Traverse(m_traverser.get(), config, algorithm);
}

HRESULT ZubPCVisuProxy::SendLODNodes(ZubPCVisuClient* client) {
    ZubPointCloudImpl* impl = m_cloud->GetImpl();
    if (!impl || !impl->GetLODNodeCache()) return ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE;
    if (!client) return ZUBPCOPERATOR_E_NO_OPERATOR;
    // Per node: copy under the cloud's mutex, then call the client with the mutex released. The
    // LOD nodes may change between two nodes (a client may rebuild them): the cache and its count
    // are looked up again each step, and the walk ends when the index runs past them.
    for (uint32_t index = 0;; ++index) {
        LODNodeCopy copy;
        {
            // The inner block ends this lock before OnLODNode runs. The mutex is not recursive, so
            // a client calling back into an operation that takes it would otherwise block its own
            // thread.
            const std::unique_lock<std::mutex> lock = LockCloud(impl);
            const ZubPCLODNodeCache* lodNodes = impl->GetLODNodeCache();
            // Running past the last node is the normal end. A cache that holds no nodes, or that
            // has gone away since the check at the top, also ends here with S_OK.
            if (!lodNodes || index >= lodNodes->GetLODCount()) return S_OK;
            ZUB_RETURN_IF_FAILED(CopyLODNode(*lodNodes, index, copy));
        }
        const ZubPCVisuClient::NodeData data{reinterpret_cast<const char*>(copy.points.data()), copy.count,
                                             copy.pointSize};
        // A failing answer from the client ends the walk and is returned; S_FALSE lets it go on to
        // the next node.
        ZUB_RETURN_IF_FAILED(client->OnLODNode(index, data, copy.info));
    }
}

HRESULT ZubPCVisuProxy::BuildLOD(std::function<void()> progress) {
    progress = nullptr;  // released, never called
    ZubPointCloudImpl* impl = m_cloud->GetImpl();
    if (!impl) return S_FALSE;
    ZUB_RETURN_IF_FAILED(impl->BuildLOD(false, true));
    const HRESULT hr = ResetLODCacheSteps();
    // The traverser is dropped only after the cache reset has succeeded; on failure the old one
    // stays in use. Dropping it invalidates pointers handed out earlier by GetTraverser.
    if (SUCCEEDED(hr)) m_traverser.reset();
    return hr;
}

HRESULT ZubPCVisuProxy::ResetLODCache() {
    if (!m_cloud->GetImpl()) return ZUBPCLOD_E_NO_OCTREE;
    return ResetLODCacheSteps();
}

// Callers must have checked that the cloud has an implementation, as it is dereferenced here
// without a test.
HRESULT ZubPCVisuProxy::ResetLODCacheSteps() {
    ZubPCLODCache* cache = nullptr;
    ZUB_RETURN_IF_FAILED(m_cloud->GetImpl()->GetLODCache(cache));
    cache->Lock();
    // Running work is told to stop and waited for before the reset, so that the reset does not run
    // alongside it. The first failure skips the remaining steps but still reaches Unlock, which is
    // why these lines do not use the early-return macro.
    HRESULT hr = cache->Abort();
    if (SUCCEEDED(hr)) hr = cache->Wait();
    if (SUCCEEDED(hr)) hr = cache->Reset();
    cache->Unlock();
    return hr;
}

int32_t ZubPCVisuProxy::GetAcceleratorType() {
    const ZubPCLODNodeCache* lodNodes = GetLODNodeCache();
    return lodNodes ? lodNodes->GetAcceleratorType() : 0;
}

ZubBlockCloud* ZubPCVisuProxy::GetBlockCloud() { return dynamic_cast<ZubBlockCloud*>(m_cloud); }

ZubPCLODNodeCache* ZubPCVisuProxy::GetLODNodeCache() {
    ZubPointCloudImpl* impl = m_cloud->GetImpl();
    return impl ? impl->GetLODNodeCache() : nullptr;
}

ZubPCVisuTraverser* ZubPCVisuProxy::GetTraverser() { return m_traverser.get(); }

uint32_t ZubPCVisuProxy::GetLODVersion() {
    const ZubPCLODNodeCache* lodNodes = GetLODNodeCache();
    // Only the low 16 bits are reported: a header version of 0x12345 would come out as 0x2345.
    return lodNodes ? uint32_t{static_cast<uint16_t>(lodNodes->GetVersion())} : kNoLODVersion;
}

bool ZubPCVisuProxy::GetCenter(double (&center)[3]) {
    // The output is zeroed first, so a caller that ignores a false result still reads defined
    // values. Success is S_OK exactly: S_FALSE from the cloud counts as having no box.
    center[0] = center[1] = center[2] = 0;
    JexMathBox box;
    if (m_cloud->GetBoundingBox(box) != S_OK || box.IsEmpty()) return false;
    const JexMathPoint c = box.GetCenter();
    center[0] = c.x;
    center[1] = c.y;
    center[2] = c.z;
    return true;
}

bool ZubPCVisuProxy::DirtyAllNodes() {
    ZubPointCloudImpl* impl = m_cloud->GetImpl();
    if (!impl) return false;
    impl->DirtyAllNodes();
    return true;
}

bool ZubPCVisuProxy::Loading() {
    const ZubPointCloudImpl* impl = m_cloud->GetImpl();
    return impl && impl->Loading();
}

// The traverser itself is kept; only the next named walk's request for cache initialization is
// renewed.
void ZubPCVisuProxy::ResetTraversal() { m_traversalStarted = false; }

uint64_t ZubPCVisuProxy::GetPointCount() { return m_cloud->GetPointCount(); }

uint32_t ZubPCVisuProxy::GetLODPointCount() {
    const ZubPCLODNodeCache* lodNodes = GetLODNodeCache();
    return lodNodes ? lodNodes->GetPointCount() : 0;
}

uint32_t ZubPCVisuProxy::GetMetaDataSize(const char* name) {
    return m_traverser ? m_traverser->GetMetaDataSize(name) : 0;
}

uint32_t ZubPCVisuProxy::GetMetaDataOffset(const char* name) {
    return m_traverser ? m_traverser->GetMetaDataOffset(name) : 0;
}

uint32_t ZubPCVisuProxy::GetTotalMetaDataSize() { return m_traverser ? m_traverser->GetTotalMetaDataSize() : 0; }

void ZubPCVisuProxy::GetMetaDataName(std::list<std::string>& names) { names = m_cloud->GetMetaDataName(); }

HRESULT ZubPCVisuProxy::GetExtendedData(const char* name, void* out) {
    if (!out) return E_POINTER;
    const ZubPCMetaDataContainer* container = m_cloud->GetStaticContainer(name);
    if (!container) return ZUBPCIMPL_E_MISSING_CONT;
    // The whole extended data is copied, so `out` must have room for GetExtendedSize() bytes; a
    // caller that knows its buffer's size can use the form with a capacity. Empty extended data
    // leaves `out` untouched and still answers S_OK.
    if (container->GetExtendedSize() > 0) std::memcpy(out, container->GetExtendedData(), container->GetExtendedSize());
    return S_OK;
}

HRESULT ZubPCVisuProxy::GetExtendedData(const char* name, void* out, uint64_t capacity) {
    if (!out) return E_POINTER;
    const ZubPCMetaDataContainer* container = m_cloud->GetStaticContainer(name);
    if (!container) return ZUBPCIMPL_E_MISSING_CONT;
    // Data that exactly fills `capacity` is accepted. The check has to come before the call below,
    // which copies without knowing the limit.
    if (container->GetExtendedSize() > capacity) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    return GetExtendedData(name, out);
}

HRESULT ZubPCVisuProxy::SetBlockDimension(float x, float y, float z) {
    // Both the cloud's own type name test and the C++ cast must succeed before the block is used.
    auto* block = m_cloud->IsAKindOf("ZubBlockCloud") ? dynamic_cast<ZubBlockCloud*>(m_cloud) : nullptr;
    if (!block) return ZUBPCIMPL_E_NOT_A_BLOCKCLOUD;
    block->SetBlockDimension(x, y, z);
    return S_OK;
}

void ZubPCVisuProxy::SetSlicingPlane(const JexMathVector& normal, double d, double sizeX, double sizeY, double sizeZ) {
    m_cloud->SetSlicingPlane(normal, d, sizeX, sizeY, sizeZ);
}

void ZubPCVisuProxy::RemoveSlicingPlane() { m_cloud->RemoveSlicingPlane(); }

HRESULT ZubPCVisuProxy::SetUpdateIteration(int64_t iteration) {
    // The conversion wraps a negative iteration: -1 reaches the cloud as 18446744073709551615.
    return m_cloud->SetUpdateIteration(static_cast<uint64_t>(iteration));
}

double ZubPCVisuProxy::GetLODSpacing() {
    const ZubPCLODNodeCache* lodNodes = GetLODNodeCache();
    return lodNodes ? lodNodes->GetSpacing() : 0.0;
}

ZubPCVisuProxy* ZubPCCreateVisuProxy(ZubBlockCloud* cloud) {
    return cloud ? new (std::nothrow) ZubPCVisuProxy(*cloud) : nullptr;
}
