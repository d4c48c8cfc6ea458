#pragma once
// What a formula column reads its inputs from: the attribute columns of its cloud and those of the
// levels of detail the cloud shows. The cloud implements it (the formula layer sits below the
// cloud and never names it); a column borrows it and never owns it.
#include <string>

#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCMetaDataContainer;

class ZUBPC_API ZubPCDynamicMetaDataSource {
public:
    virtual ~ZubPCDynamicMetaDataSource() = default;
    // The cloud's column of that name (exact match), or null. It stays the cloud's; a reader
    // clones it before positioning it.
    virtual ZubPCMetaDataContainer* FindMetaDataContainer(const std::string& name) const = 0;
    // The column of that name in the levels of detail: ZUBPCCONTAINER_E_NO_LOD_NODE_CACHE when the
    // cloud has none, ZUBPCCONTAINER_E_METADATA_NOT_FOUND when they hold no such column.
    virtual HRESULT FindLODMetaDataContainer(const std::string& name, ZubPCMetaDataContainer*& out) const = 0;
};
