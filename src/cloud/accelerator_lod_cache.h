#pragma once
// How the accelerator implementation serves its LOD cache: the octree nodes and the selection that
// the cache filters with (ZubPCLODCacheCloudSeam), and the control that walks and selection changes
// use (ZubPCLODCacheControl).
#include <memory>

#include "builder/lod_cache.h"
#include "cloud/lod_cache_control.h"

class ZubPCAcceleratorImpl;
class ZubPCBooleanAST;

class ZubPCLODCacheCloud : public ZubPCLODCacheCloudSeam, public ZubPCLODCacheControl {
public:
    // Neither is owned; the cloud deletes this after the cache.
    explicit ZubPCLODCacheCloud(ZubPCAcceleratorImpl& cloud) : m_cloud(cloud) {}
    void SetCache(ZubPCLODCache* cache) { m_cache = cache; }

    // ---- seam ----
    const ZubPCMetaDataInfo& GetLODCacheCloudLayout() const override;
    HRESULT FindLODCacheOctreeNode(uint64_t code, int32_t depth, uint64_t& octreeNode) const override;
    HRESULT MakeLODCacheFilter(std::unique_ptr<ZubPCLODPointFilter>& filter) override;

    // ---- control, forwarded to the cache ----
    void Lock() override { m_cache->Lock(); }
    void Unlock() override { m_cache->Unlock(); }
    HRESULT Abort() override { return m_cache->Abort(); }
    HRESULT Wait() override { return m_cache->Wait(); }
    HRESULT Reset() override { return m_cache->Reset(); }
    void SetSuspended(bool suspended) override { m_cache->SetSuspended(suspended); }
    void AddNode(const ZubPointCloudNode& node) override {
        m_cache->AddNode(node.GetCode(), static_cast<int32_t>(node.GetDepth()));
    }
    bool NeedsUpdate() const override { return m_cache->NeedsUpdate(); }

private:
    ZubPCAcceleratorImpl& m_cloud;
    ZubPCLODCache* m_cache = nullptr;
};

// Keeps the LOD cache stopped, emptied and marked suspended for a scope, so that neither its worker
// nor a viewer reads the octree or LOD nodes being replaced; the mark is lifted on every path out
// (unless the suspension itself failed). Nothing without a LOD cache.
class ZubPCLODCacheReloadGuard {
public:
    explicit ZubPCLODCacheReloadGuard(ZubPCLODCache* cache) : m_cache(cache) {}
    ~ZubPCLODCacheReloadGuard();
    ZubPCLODCacheReloadGuard(const ZubPCLODCacheReloadGuard&) = delete;
    ZubPCLODCacheReloadGuard& operator=(const ZubPCLODCacheReloadGuard&) = delete;
    // S_FALSE without a LOD cache.
    HRESULT Begin();

private:
    ZubPCLODCache* m_cache;
    bool m_suspended = false;
};

// The selection as it was when the filter was made, simplified per octree node and evaluated per
// point where the node is partly selected. It owns its tree; the queries are shared with a
// reference each, and answer const calls from the worker while clients change the selection.
class ZubPCLODCacheExpressionFilter : public ZubPCLODPointFilter {
public:
    ZubPCLODCacheExpressionFilter(const ZubPCAcceleratorImpl& cloud, std::unique_ptr<ZubPCBooleanAST> tree);
    ~ZubPCLODCacheExpressionFilter() override;
    HRESULT Apply(uint64_t octreeNode, const ZubPCMetaDataInfo& layout, const char* records, uint32_t count,
                  std::vector<uint8_t>& keep) const override;

private:
    const ZubPCAcceleratorImpl& m_cloud;
    std::unique_ptr<ZubPCBooleanAST> m_tree;
};
