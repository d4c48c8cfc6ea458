#include "cloud/point_cloud_dynamic_source.h"

#include "builder/lod_node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"

ZubPCMetaDataContainer* ZubPCPointCloudDynamicSource::FindMetaDataContainer(const std::string& name) const {
    return m_cloud.GetMetaDataContainer(name);
}

HRESULT ZubPCPointCloudDynamicSource::FindLODMetaDataContainer(const std::string& name,
                                                              ZubPCMetaDataContainer*& out) const {
    out = nullptr;
    const ZubPCLODNodeCache* cache = m_cloud.GetLODNodeCache();
    if (!cache) return ZUBPCCONTAINER_E_NO_LOD_NODE_CACHE;
    return SUCCEEDED(cache->GetLODMetaDataContainer(name.c_str(), out)) && out ? S_OK
                                                                                : ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
}
