#pragma once
// The cloud's side of its formula columns: they read the cloud's own columns, and for their
// level-of-detail copies the columns of the LOD node cache on show.
#include <string>

#include "formula/dynamic_metadata_source.h"

class ZubPointCloudImpl;

class ZubPCPointCloudDynamicSource final : public ZubPCDynamicMetaDataSource {
public:
    explicit ZubPCPointCloudDynamicSource(const ZubPointCloudImpl& cloud) : m_cloud(cloud) {}
    ZubPCMetaDataContainer* FindMetaDataContainer(const std::string& name) const override;
    HRESULT FindLODMetaDataContainer(const std::string& name, ZubPCMetaDataContainer*& out) const override;

private:
    const ZubPointCloudImpl& m_cloud;
};
