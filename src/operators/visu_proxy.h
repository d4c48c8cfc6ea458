#pragma once
// The host viewer's way into a block cloud: a table of operations whose slot order the viewer's
// binary relies on. Traversals run the visualisation traverser over the cloud on the viewer's
// behalf; the levels of detail are sent to the viewer node by node. Every operation runs on the
// host's thread.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cloud/traversal_config.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "operators/visu_client.h"
#include "operators/visu_traverser.h"

class JexMathBox;
class JexMathVector;
class ZubBlockCloud;
class ZubPointCloud;
class ZubPCLODNodeCache;

class ZUBPC_API ZubPCVisuProxy {
public:
    // The cloud is not owned. A proxy over a cloud that is not a block cloud refuses to set a block
    // dimension.
    explicit ZubPCVisuProxy(ZubPointCloud& cloud);
    ZubPCVisuProxy(const ZubPCVisuProxy&) = delete;
    ZubPCVisuProxy& operator=(const ZubPCVisuProxy&) = delete;

    // 0
    virtual ~ZubPCVisuProxy();
    // 1
    virtual HRESULT GetBoundingBox(JexMathBox& box);
    // 2: an empty name list sends the levels of detail instead; a null client is refused
    // (ZUBPCOPERATOR_E_NO_OPERATOR) before anything else.
    virtual HRESULT Traverse(ZubPCVisuClient* client, const std::vector<std::string>& names,
                             const zubpc::TraversalConfig& config, zubpc::Algorithm algorithm);
    // 3: every LOD node to the client's OnLODNode, in index order. No lock of the cloud is held
    // while the client runs, so the client may call back into the cloud.
    virtual HRESULT SendLODNodes(ZubPCVisuClient* client);
    // 4: the function object is released without being called.
    virtual HRESULT BuildLOD(std::function<void()> progress);
    // 5
    virtual HRESULT ResetLODCache();
    // 6
    virtual int32_t GetAcceleratorType();
    // 7: null when the cloud is not a block cloud.
    virtual ZubBlockCloud* GetBlockCloud();
    // 8
    virtual ZubPCLODNodeCache* GetLODNodeCache();
    // 9
    virtual ZubPCVisuTraverser* GetTraverser();
    // 10: the LOD node cache's header version, 0xFFFFFFFF without a cache.
    virtual uint32_t GetLODVersion();
    // 11
    virtual bool GetCenter(double (&center)[3]);
    // 12: false without an implementation.
    virtual bool DirtyAllNodes();
    // 13
    virtual bool Loading();
    // 14
    virtual void ResetTraversal();
    // 15
    virtual uint64_t GetPointCount();
    // 16
    virtual uint32_t GetLODPointCount();
    // 17, 18, 19: the traverser's layout; 0 while there is no traverser.
    virtual uint32_t GetMetaDataSize(const char* name);
    virtual uint32_t GetMetaDataOffset(const char* name);
    virtual uint32_t GetTotalMetaDataSize();
    // 20
    virtual void GetMetaDataName(std::list<std::string>& names);
    // 21: copies the extended data of the static container `name` into `out`; E_POINTER for a null
    // `out`. The form below also takes the capacity of `out`.
    virtual HRESULT GetExtendedData(const char* name, void* out);
    // 22
    virtual HRESULT SetBlockDimension(float x, float y, float z);
    // 23, 24
    virtual void SetSlicingPlane(const JexMathVector& normal, double d, double sizeX, double sizeY, double sizeZ);
    virtual void RemoveSlicingPlane();
    // 25
    virtual HRESULT SetUpdateIteration(int64_t iteration);
    // 26
    virtual double GetLODSpacing();

    // ZUBPCOPERATOR_E_INVALID_PARAMETER (nothing copied) when the extended data is larger than
    // `capacity`.
    HRESULT GetExtendedData(const char* name, void* out, uint64_t capacity);

private:
    HRESULT ResetLODCacheSteps();

    ZubPointCloud* m_cloud;  // not owned
    std::unique_ptr<ZubPCVisuTraverser> m_traverser;
    bool m_traversalStarted = false;
};

// Null for a null cloud or when memory runs out; the host destroys the proxy through its slot 0.
ZUBPC_C_API ZubPCVisuProxy* ZubPCCreateVisuProxy(ZubBlockCloud* cloud);
