// The levels-of-detail step of a build: the first iteration's LOD data, built into a new LOD
// container that the cloud then owns and shows.
#include <memory>
#include <new>

#include "builder/lod_node_cache_builder.h"
#include "builder/node_cache_seam.h"
#include "builder/octree_builder.h"
#include "core/content_manager.h"
#include "core/lod_container.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_iteration_cache.h"

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::BuildLOD(ZubPCBuilderCloudSeam* cloud) {
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (m_observer) m_observer->Begin(m_pointCount, ZubPCBuilderObserver::kLevelsOfDetail);
    std::unique_ptr<ZubPCLODContainer> container(new (std::nothrow) ZubPCLODContainer(
        m_repository, zubpc::CHUNK_LOD, ZubPCLODNodeCacheImpl::GetDefaultContainerName().c_str()));
    if (!container) return ZUBPCBUILDER_E_OUTOFMEMORY;
    ZubPCLODContainerHeader header;
    header.version = 1;
    header.subVersion = ZubPCLODContainer::CURRENT_SUB_VERSION;
    container->Load(header);

    ZubPCLODNodeCacheBuilder builder(*cloud, *m_repository, nullptr);
    ZUB_RETURN_IF_FAILED(builder.AttachContainer(*container));
    ZubPCUpdItrLODPayload payload;
    ZUB_RETURN_IF_FAILED(builder.BuildIteration(0, payload, m_observer));
    builder.DetachContainer();

    ZubPCLODContainer& handed = *container;
    ZUB_RETURN_IF_FAILED(cloud->GetBuildContent().AddLODContainer(std::move(container)));
    ZUB_RETURN_IF_FAILED(cloud->InstantiateLODNodeCache(handed));
    ZubPCUpdateIteration* record = cloud->GetBuildIterations().GetNewIteration();
    if (!record) return ZUBPCBUILDER_E_INVALID_ITERATION;
    record->SetLODPayload(payload);
    ZubPCLODNodeCache* cache = cloud->GetLODNodeCache();
    if (!cache) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    const HRESULT hr = cache->LoadIteration(payload, false);
    if (SUCCEEDED(hr) && m_observer) m_observer->End(hr);
    return hr;
}

template HRESULT ZubPCOctreeBuilder<float>::BuildLOD(ZubPCBuilderCloudSeam*);
template HRESULT ZubPCOctreeBuilder<double>::BuildLOD(ZubPCBuilderCloudSeam*);
