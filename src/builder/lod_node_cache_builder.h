#pragma once
// The writing form of the LOD node cache: it builds an iteration's levels of detail (through the
// LOD builder), writes the node stream, and fills the LOD columns of the metadata, for a new
// iteration and later when a column is added or rewritten.
//
// All of it runs on the caller's thread (the LOD builder's per-leaf stage excepted) and first waits
// for a background node load of the same cache, so a build never runs beside the loader.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "builder/lod_node_cache.h"
#include "builder/node_cache_seam.h"

class ZubPCInputStream;

class ZubPCLODNodeCacheBuilder : public ZubPCLODNodeCacheImpl {
public:
    // The cloud is reached through the builder's seam; its content manager serves the cache.
    ZubPCLODNodeCacheBuilder(ZubPCBuilderCloudSeam& cloud, ZubPCIDataRepository& repository,
                             ZubPCLODContainer* container)
        : ZubPCLODNodeCacheImpl(cloud.GetBuildContent(), repository, container), m_cloud(&cloud) {}
    ~ZubPCLODNodeCacheBuilder() override = default;

    // `payload.offset` is where the block goes; its end is set by the build.
    HRESULT BuildIteration(uint64_t iteration, ZubPCUpdItrLODPayload& payload, ZubPCBuilderObserver* observer) override;
    HRESULT UpdateIteration(ZubPCUpdItrLODPayload payload, const std::vector<std::string>& names) override;
    HRESULT RegisterMetadata(const char* name, const char* defaultValue) override;

    // ---- used by the LOD builder ----
    HRESULT WriteNodeStream();
    // `entries`, when not empty, are the block's point entries as just written: the columns are
    // then gathered from them on every thread instead of reading them back.
    HRESULT FillLODColumns(const ZubPCUpdItrLODPayload& payload, const std::vector<std::string>& names,
                           std::span<const ZubPCLODPointEntry> entries = {});
    using ZubPCLODNodeCacheImpl::AdoptTree;
    using ZubPCLODNodeCacheImpl::BuildLODCompanions;
    using ZubPCLODNodeCacheImpl::GetContentManager;
    using ZubPCLODNodeCacheImpl::GetRepository;
    using ZubPCLODNodeCacheImpl::Nodes;
    using ZubPCLODNodeCacheImpl::SetStreamNumber;

    // The memory a column fill may use for its output buffer (half the builder budget).
    static uint64_t GatherBufferBytes(uint64_t maxBuilderBytes) { return maxBuilderBytes / 2; }

private:
    // One column of FillLODColumns, whose output buffer may take `bufferBytes`.
    HRESULT FillLODColumn(const ZubPCUpdItrLODPayload& payload, const std::string& name, uint64_t bufferBytes,
                          std::span<const ZubPCLODPointEntry> entries);
    HRESULT GatherColumnFromEntries(std::span<const ZubPCLODPointEntry> entries, ZubPCMetaDataContainer& source,
                                    ZubPCMetaDataContainer& companion);
    HRESULT GatherColumn(ZubPCInputStream& lod, uint64_t entriesOffset, ZubPCMetaDataContainer& source,
                         ZubPCMetaDataContainer& companion, uint64_t bufferBytes);

    ZubPCBuilderCloudSeam* m_cloud;  // not owned: the cloud that owns this cache
};
