#include "cloud/accelerator_impl.h"

#include <new>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "builder/octree_builder.h"
#include "cloud/accelerator_lod_cache.h"
#include "cloud/input_buffer.h"
#include "cloud/octree_cache.h"
#include "cloud/operator_hooks.h"
#include "cloud/oriented_plane_query.h"
#include "cloud/page_scheduler.h"
#include "cloud/traversal_context.h"
#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "host/record.h"

ZubPCAcceleratorImpl* CreateAcceleratorImpl(uint32_t usage) { return new (std::nothrow) ZubPCAcceleratorImpl(usage); }

ZubPCAcceleratorImpl::ZubPCAcceleratorImpl(zubpc::Usage usage) : ZubPointCloudImpl(usage, 1) {}

ZubPCAcceleratorImpl::~ZubPCAcceleratorImpl() {
    RetireLiveness();  // first: iterators must not read a cloud that is being taken apart
    m_builder.reset();  // first: its destructor removes the build's temporary streams
    PublishSlicingQuery(nullptr);
    UnsafeDestroyDataRepository();
}

size_t ZubPCAcceleratorImpl::NodeIdHash::operator()(uint64_t id) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int b = 0; b < 8; ++b) {
        h ^= (id >> (8 * b)) & 0xFF;
        h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
}

void ZubPCAcceleratorImpl::DerivedUnsafeResetICPointCloudInfo() {
    m_lodTraversalContext.reset();
    m_traversalContext.reset();
    DropLODCache();
    m_lodNodeCache.reset();  // it points into the containers that the reset deletes; joins its loader
    m_pointPageCache.reset();  // joins its loader and writes its changed pages back before the containers go
    m_nodeCache.reset();
    std::lock_guard lock(m_nodeSetMutex);
    m_dirtyNodes.clear();
    m_pendingNodes.clear();
}

// ---- factories ----

HRESULT ZubPCAcceleratorImpl::InstanciateBuilder(zubpc::CoordinateSystem cs) {
    m_builder.reset();
    m_builder.reset(ZubPCIOctreeBuilder::Create(const_cast<ZubPCMetaDataInfo*>(&GetMetaDataInfo()),
                                                GetDataRepository().get(), ZubPCIOctreeBuilder::kBuilderKind, cs));
    if (!m_builder) return ZUBPCBUILDER_E_INSTANTIATION_FAIL;
    m_builder->UseSettings(&GetSettings());
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::InstantiateNodeCache(ZubPCAcceleratorContainer& container,
                                                   zubpc::ContainerChunkType type, bool replace) {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (replace) m_nodeCache.reset();
    if (m_nodeCache) return ZUBPCIMPL_E_NODE_CACHE_ALREADY_INSTANTIATED;
    if (!zubpc::IsAcceleratorChunkType(type)) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    if (GetUsage() > 2) return ZUBPCREPOSITORY_E_BAD_ENVIRONMENT;
    m_nodeCache.reset(new (std::nothrow) ZubNodeCache(this, GetSettings(), this));
    if (!m_nodeCache) return ZUBPCREPOSITORY_E_BAD_ENVIRONMENT;
    return m_nodeCache->SetAcceleratorContainer(&container);
}

HRESULT ZubPCAcceleratorImpl::ReplaceNodeCache(ZubPCAcceleratorContainer& container) {
    m_nodeCache.reset(new (std::nothrow) ZubNodeCache(this, GetSettings(), this));
    if (!m_nodeCache) return ZUBPCBUILDER_E_OUTOFMEMORY;
    return m_nodeCache->SetAcceleratorContainer(&container);
}

HRESULT ZubPCAcceleratorImpl::LoadNodeCacheIteration(uint64_t iteration) {
    if (!m_nodeCache) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    std::set<uint64_t> removed, added;
    ZUB_RETURN_IF_FAILED(m_nodeCache->LoadIteration(iteration, GetUpdateIterationCache(), removed, added));
    std::lock_guard lock(m_nodeSetMutex);
    for (uint64_t id : added) m_dirtyNodes.insert(id);
    return S_OK;
}

void ZubPCAcceleratorImpl::UpdateTimeStampDirtyPC() {
    if (m_nodeCache) m_nodeCache->ClearSlices();
    ZubPointCloudImpl::UpdateTimeStampDirtyPC();
}

HRESULT ZubPCAcceleratorImpl::InstantiateCache() {
    if (m_pointPageCache) return S_FALSE;
    m_pointPageCache.reset(new (std::nothrow) ZubPCOctreeCache(this));
    return m_pointPageCache ? S_OK : ZUBPCCACHE_E_OUTOFMEMORY;
}

void ZubPCAcceleratorImpl::DerivedUnsafeDestroyDataRepository() {
    m_builder.reset();  // it writes to the repository and holds its write lock: it cannot outlive it
    DropLODCache();
    m_lodNodeCache.reset();
}

HRESULT ZubPCAcceleratorImpl::InstantiateLODNodeCache(ZubPCLODContainer& container) {
    if (!IsAttached()) return ZUBPCLOD_E_NO_REPOSITORY;
    const bool existed = m_lodNodeCache != nullptr;
    if (!existed) {
        if (GetUsage() > 2) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
        m_lodNodeCache.reset(new (std::nothrow) ZubPCLODNodeCacheBuilder(*this, *GetDataRepository(), nullptr));
        if (!m_lodNodeCache) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    }
    ZUB_RETURN_IF_FAILED(m_lodNodeCache->AttachContainer(container));
    return existed ? S_FALSE : S_OK;
}

ZubPCLODNodeCache* ZubPCAcceleratorImpl::GetLODNodeCache() const { return m_lodNodeCache.get(); }

// ---- Morton frame ----

HRESULT ZubPCAcceleratorImpl::GetMortonSeedBox(double (&min)[3], double (&max)[3]) const {
    double seed[6];
    ZUB_RETURN_IF_FAILED(GetMortonSeed(seed));
    for (int a = 0; a < 3; ++a) {
        min[a] = seed[2 * a];
        max[a] = seed[2 * a + 1];
    }
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::ComputeAlphaPointSizes(double radius, ZubPCBuilderObserver* observer) {
    const ZubPCOperatorHooks& hooks = ZubPCGetOperatorHooks();
    if (!hooks.computePointSizes) return ZUBPCOPERATOR_E_NO_OPERATOR;
    return hooks.computePointSizes(*this, radius, 0, observer);
}

HRESULT ZubPCAcceleratorImpl::SetMortonSeedFromBox(const double (&min)[3], const double (&max)[3]) {
    const double seed[6] = {min[0], max[0], min[1], max[1], min[2], max[2]};
    SetMortonSeed(seed);
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const {
    double seed[6];
    ZUB_RETURN_IF_FAILED(GetMortonSeed(seed));
    if (!GetAcceleratorContainer()) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    uint64_t code = 0;
    int level = -1;
    GetSeedPlacement(code, level);
    out = morton::MortonFunctorWithSeed<uint64_t, double>(seed[0], seed[1], seed[2], seed[3], seed[4], seed[5], code,
                                                          static_cast<uint32_t>(level));
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const {
    double seed[6];
    ZUB_RETURN_IF_FAILED(GetMortonSeed(seed));
    const ZubPCAcceleratorContainer* accel = GetAcceleratorContainer();
    if (!accel) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    uint64_t code = 0;
    int level = -1;
    GetSeedPlacement(code, level);
    out = morton::MortonFunctorWithSeed<uint64_t, float>(
        static_cast<float>(seed[0]), static_cast<float>(seed[1]), static_cast<float>(seed[2]),
        static_cast<float>(seed[3]), static_cast<float>(seed[4]), static_cast<float>(seed[5]), code,
        static_cast<uint32_t>(level));
    // Tables written by older releases kept their inverse extents computed in double.
    if (accel->GetChunkType() != zubpc::CHUNK_ACCEL_V6) {
        float inv[3];
        for (int a = 0; a < 3; ++a) inv[a] = static_cast<float>(1.0 / (seed[2 * a + 1] - seed[2 * a]));
        out.SetInvExtent(inv);
    }
    return S_OK;
}

// ---- node queries ----

ZubPointCloudNode ZubPCAcceleratorImpl::FindNearestNode(const double (&point)[3]) const {
    morton::MortonFunctorWithSeed<uint64_t, double> f;
    if (!m_nodeCache || FAILED(GetMortonFunctor(f))) return {};
    return m_nodeCache->FindNearestNode(f(point[0], point[1], point[2]));
}

ZubPointCloudNode ZubPCAcceleratorImpl::FindNearestNode(uint64_t pointIndex) const {
    const auto* positions = dynamic_cast<const ZubPCStaticPositionsContainer*>(GetMetaDataContainer("DEF_POSITION"));
    if (!positions || !m_nodeCache) return {};
    std::unique_ptr<ZubPCContainer> copy(positions->Clone());
    auto* reader = dynamic_cast<ZubPCStaticPositionsContainer*>(copy.get());
    if (!reader) return {};
    reader->SetCastToFloat(false);
    reader->SetTranslate(false);
    reader->Seek(pointIndex);
    double p[3];
    if (reader->GetCoordinateSystem() == zubpc::DOUBLE_PRECISION) {
        if (FAILED(reader->Read(p, 1))) return {};
    } else {
        float f[3];
        if (FAILED(reader->Read(f, 1))) return {};
        for (int a = 0; a < 3; ++a) p[a] = f[a];
    }
    return FindNearestNode(p);
}

ZubPointCloudNode ZubPCAcceleratorImpl::GetRootNode() const { return m_nodeCache ? m_nodeCache->GetRootNode() : ZubPointCloudNode{}; }
uint64_t ZubPCAcceleratorImpl::GetNodeCount() const { return m_nodeCache ? m_nodeCache->GetNodeCount() : 0; }
uint64_t ZubPCAcceleratorImpl::GetAllUpdateIterationNodeCount() const {
    return m_nodeCache ? m_nodeCache->GetAllUpdateIterationNodeCount() : 0;
}
ZubPointCloudNode ZubPCAcceleratorImpl::GetNode(uint64_t id) const { return m_nodeCache ? m_nodeCache->GetNode(id) : ZubPointCloudNode{}; }
bool ZubPCAcceleratorImpl::GetParentNode(const ZubPointCloudNode& node, ZubPointCloudNode& parent) const {
    return m_nodeCache && m_nodeCache->GetParentNode(node.GetId(), parent);
}
bool ZubPCAcceleratorImpl::GetChildrenNodes(uint64_t id, ZubPointCloudNode (&children)[8]) const {
    return m_nodeCache && m_nodeCache->GetChildrenNodes(id, children);
}
bool ZubPCAcceleratorImpl::GetSiblingNodes(uint64_t id, ZubPointCloudNode (&siblings)[7]) const {
    return m_nodeCache && m_nodeCache->GetSiblingNodes(id, siblings);
}
bool ZubPCAcceleratorImpl::GetNeighbours(uint64_t id, zubpc::eNeighbours mask, std::vector<ZubPointCloudNode>& out,
                                         bool loadable) const {
    return m_nodeCache && m_nodeCache->GetNeighbours(id, mask, out, loadable);
}
bool ZubPCAcceleratorImpl::HasChildren(uint64_t id) const { return m_nodeCache && m_nodeCache->HasChildren(id); }
bool ZubPCAcceleratorImpl::GetChildNode(uint64_t id, uint32_t octant, ZubPointCloudNode& child) const {
    return m_nodeCache && m_nodeCache->GetChildNode(id, octant, child);
}
bool ZubPCAcceleratorImpl::GetNodeBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const {
    return m_nodeCache && m_nodeCache->GetNodeBoundingBox(id, min, max);
}
int ZubPCAcceleratorImpl::GetNodeDepth(uint64_t id) const { return m_nodeCache ? m_nodeCache->GetNodeDepth(id) : 0; }
bool ZubPCAcceleratorImpl::GetClusterColor(uint64_t id, uint8_t (&color)[4]) const {
    return m_nodeCache && m_nodeCache->GetClusterColor(id, color);
}
uint64_t ZubPCAcceleratorImpl::GetCode(uint64_t id) const {
    return m_nodeCache ? m_nodeCache->GetCode(id) : morton::kNullCode;
}
bool ZubPCAcceleratorImpl::GetSpaceBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const {
    return m_nodeCache && m_nodeCache->GetSpaceBoundingBox(id, min, max);
}
bool ZubPCAcceleratorImpl::IsLoadableNode(uint64_t id) const { return m_nodeCache && m_nodeCache->IsLoadableNode(id); }
HRESULT ZubPCAcceleratorImpl::GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const {
    out.clear();
    if (!m_nodeCache) return S_FALSE;
    ZUB_RETURN_IF_FAILED(m_nodeCache->UpdateLoadableNodes(false));
    for (const ZubNodeCache::NodeEntry* e : m_nodeCache->GetLoadableNodes()) out.push_back(m_nodeCache->GetNode(e->id));
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::GetLoadableLeaves(std::vector<ZubPCBuildLeaf>& out) const {
    out.clear();
    std::vector<ZubPointCloudNode> nodes;
    const HRESULT hr = GetLoadableNodes(nodes);  // virtual: a derived cloud may choose its own
    if (FAILED(hr)) return hr;
    out.reserve(nodes.size());
    for (const ZubPointCloudNode& node : nodes) out.push_back({node.GetFirstPoint(), node.GetClusterPoints()});
    return hr;
}

bool ZubPCAcceleratorImpl::IsContiguousNode(uint64_t id) const {
    return m_nodeCache && m_nodeCache->IsContiguousNode(id);
}
uint64_t ZubPCAcceleratorImpl::GetNodeZubId(uint64_t id) const {
    return m_nodeCache ? m_nodeCache->GetNodeZubId(id) : ~uint64_t{0};
}
bool ZubPCAcceleratorImpl::IsNodeSlice(uint64_t id) const { return m_nodeCache && m_nodeCache->IsNodeSlice(id); }
bool ZubPCAcceleratorImpl::TargetSpaceCode(uint64_t id, uint64_t code, int depth, const char* records, uint32_t count,
                                           uint32_t recordSize, uint32_t positionOffset, const char*& found,
                                           ZubPointCloudNode& node) const {
    return m_nodeCache &&
           m_nodeCache->TargetSpaceCode(id, code, depth, records, count, recordSize, positionOffset, found, node);
}

// ---- point intake ----

HRESULT ZubPCAcceleratorImpl::Append(const ZubPCInputBuffer* buffer) {
    if (!m_builder) return ZUBPCINPUTBUFFER_E_NO_BUILDER;
    if (IsRegistrationRefused()) return ZUBPCINPUTBUFFER_E_BUILD_CANCELLED;
    InputBufferRecord* record = FindInputBuffer(buffer);
    if (!record) return ZUBPCINPUTBUFFER_E_MISSING_BUFFER;
    const HRESULT hr = m_builder->Append(record->batch.data(), record->batch.size(), false);
    if (hr != S_OK) return hr;
    record->batch.clear();
    LockImportMetadata();
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::ReleaseInputBuffer(ZubPCInputBuffer*& buffer, ZubPCBuilderObserver* observer) {
    if (!m_builder || IsRegistrationRefused()) {
        const bool cancelled = IsRegistrationRefused();
        EraseInputBuffer(buffer);
        ReleaseInputBufferImpl(buffer);
        if (GetOpenInputBufferCount() == 0) EndImport();  // a cancelled import leaves no builder and no raw dump
        return cancelled ? ZUBPCINPUTBUFFER_E_BUILD_CANCELLED : ZUBPCINPUTBUFFER_E_NO_BUILDER;
    }
    InputBufferRecord* record = FindInputBuffer(buffer);
    if (!record) return ZUBPCINPUTBUFFER_E_MISSING_BUFFER;
    HRESULT hr = m_builder->Append(record->batch.data(), record->batch.size(), true);
    EraseInputBuffer(buffer);
    ReleaseInputBufferImpl(buffer);
    if (FAILED(hr) || GetOpenInputBufferCount() > 0) {
        if (FAILED(hr) && GetOpenInputBufferCount() == 0) EndImport();
        return hr;
    }
    ZubPCStreamUniqueLock write(GetDataRepository().get(), JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                                zubpc::STREAM_READ_WRITE);
    if (!GetMetaDataContainer("DEF_POSITION")) {
        hr = ZUBPCINPUTBUFFER_E_NO_POS_CONT;
    } else {
        hr = write.TryLock(true);
        if (SUCCEEDED(hr)) {
            JexRecord* main = JexRecord::GetMain();
            if (observer && main && !main->IsReplay() && observer->GetInterruption()) {
                hr = ZUBPCINPUTBUFFER_E_ABORT;
            } else {
                hr = DumpStringRepository();
                if (SUCCEEDED(hr)) hr = m_builder->Build(this, observer);
                if (FAILED(hr) && observer && observer->GetCurrentStep() == 0) {
                    observer->Begin(1, ZubPCBuilderObserver::Step(8));
                    observer->Update(1);
                    observer->End(hr);
                }
            }
        }
    }
    // The builder removes its temporary streams before the lock lets another build start.
    EndImport();
    write.Unlock();
    return hr;
}

void ZubPCAcceleratorImpl::EndImport() {
    m_builder.reset();
    ZubPointCloudImpl::EndImport();
}
