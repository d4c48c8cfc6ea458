#pragma once
// The base of every node operator that the library runs over a cloud. A traverser says which
// metadata it needs and with which access (RequestData), may restrict the walk with queries of its
// own, and receives the nodes of the walk through its virtual operations, whose order is part of
// the interface. The engine writes the cloud's box, precision and record layout into it when a walk
// begins; a client configures its traverser before a walk and leaves it alone during one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/boolean_ast.h"
#include "cloud/point_cloud_node.h"
#include "cloud/point_cloud_types.h"
#include "cloud/query.h"
#include "cloud/traversal_config.h"
#include "core/metadata_info.h"
#include "core/stream_locks.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/math_box.h"

class ZubPCIQueryExpression;
class ZubPCTraversalEngineAccess;

class ZUBPC_API ZubPCTraverser {
public:
    // (metadata name, stream flags): 13 to read, 7 to read and write; one entry per name, in the
    // order of first request.
    using RequestedData = std::vector<std::pair<std::string, zubpc::StreamFlags>>;

    ZubPCTraverser();
    // Copies own their expressions: each is cloned, so every object releases its own exactly once.
    ZubPCTraverser(const ZubPCTraverser& other);
    ZubPCTraverser& operator=(const ZubPCTraverser& other);

    virtual ~ZubPCTraverser();
    // Each visited node whose points are in memory; `data` is its first point record.
    virtual HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) = 0;
    virtual HRESULT OnOutOfCoreNode(const ZubPointCloudNode& node);
    virtual HRESULT OnDirtyNode(const char* data, const ZubPointCloudNode& node);
    // Only in a writing walk, after OnInCoreNode answered 0; 0 means the records were changed.
    virtual HRESULT OnInCoreNodeEdit(char* data, const ZubPointCloudNode& node);
    // 0 visits the node (and its subtree), 1 skips it.
    virtual HRESULT NodeIntersection(const ZubPointCloudNode& node);
    virtual HRESULT LoadableNode(const ZubPointCloudNode& node, int& loadable);
    virtual bool DiscardNode(const ZubPointCloudNode& node);
    virtual HRESULT InitTraversal(const zubpc::TraversalConfig& config);
    // The operations of operator-driven walks.
    virtual void RequeueCurrentNode();
    virtual void RestartTraversal();
    virtual bool TraversalEnd();
    virtual HRESULT DescendThroughHierarchy();
    virtual void Pop();
    // True hands the node's points over unfiltered and without OnDirtyNode.
    virtual bool DiscardFiltering(const ZubPointCloudNode& node, bool dirty);
    virtual void InitializeCache();
    virtual ZubPointCloudNode GetCurrentPointCloudNode();
    virtual void SetCurrentNode(const ZubPointCloudNode& node);

    // S_FALSE for null; on success the caller's reference is consumed (the expression keeps its own).
    HRESULT AddQuery(ZubPCIQuery* query);
    // The own queries become a clone of the expression's tree; a failed compute leaves none.
    HRESULT SetQueryExpression(ZubPCIQueryExpression& expression);
    HRESULT ClearQueries();
    const ZubPCBooleanAST* GetTraverserQueries() const { return m_side.own.get(); }

    HRESULT RequestData(const char* name, zubpc::StreamFlags flags) { return BaseRequestData(m_side.requests, name, flags); }
    void SetRequestedData(const RequestedData& list) { m_side.SetRequestedData(list); }
    const RequestedData& GetRequestedMetaData() const { return m_side.requests; }

    // Answers of the walk's record layout: empty or 0 before the first walk and for a name that is
    // not in the layout.
    std::vector<std::string> GetMetaData() const { return m_side.GetMetaData(); }
    uint32_t GetMetaDataCount() const { return m_side.GetMetaDataCount(); }
    uint32_t GetMetaDataOffset(const char* name) const { return m_side.GetMetaDataOffset(name); }
    uint32_t GetMetaDataSize(const char* name) const { return m_side.GetMetaDataSize(name); }
    uint32_t GetTotalMetaDataSize() const { return m_side.GetTotalMetaDataSize(); }

    // The next walk calls InitializeCache again.
    void RequestCacheInitialization() { m_cacheInitialised = false; }

protected:
    // What one side of a walk asks for and restricts itself to. Copies clone the expressions.
    class ZUBPC_API QuerySide {
    public:
        QuerySide();
        QuerySide(const QuerySide& other);
        QuerySide& operator=(const QuerySide& other);
        ~QuerySide();

        HRESULT AddQuery(ZubPCIQuery* query);
        HRESULT SetQueryExpression(ZubPCIQueryExpression& expression);
        void Clear();
        // The node-intersection expression: cloud AND own, whichever of them exist.
        void PrependQueries(const ZubPCBooleanAST* cloudExpression);
        void SetRequestedData(const RequestedData& list);

        std::vector<std::string> GetMetaData() const;
        uint32_t GetMetaDataCount() const;
        uint32_t GetMetaDataOffset(const char* name) const;
        uint32_t GetMetaDataSize(const char* name) const;
        uint32_t GetTotalMetaDataSize() const;

        const ZubPCMetaDataInfo* layout = nullptr;  // the page cache's, not owned
        RequestedData requests;
        std::unique_ptr<ZubPCBooleanAST> own;
        std::unique_ptr<ZubPCBooleanAST> nodeIntersection;
    };

    JexMathBox GetPointCloudBoundingBox() const { return m_cloudBox; }
    zubpc::CoordinateSystem GetCoordinateSystem() const { return m_coordinateSystem; }
    const ZubPCMetaDataInfo* GetMetadataInfo() const { return m_side.layout; }

    // A request for a name already listed replaces its flags (they are not combined).
    static HRESULT BaseRequestData(RequestedData& list, const char* name, zubpc::StreamFlags flags);
    // 0 when the node is inside or partial against the expression (a null one holds every node), 1
    // when outside.
    static HRESULT BaseNodeIntersection(const ZubPointCloudNode& node, const ZubPCBooleanAST* expression);

    const QuerySide& GetQuerySide() const { return m_side; }

private:
    friend class ZubPCTraversalEngineAccess;

    void SetTraversalMetaData(const ZubPCMetaDataInfo* layout) { m_side.layout = layout; }
    void PrependQueriesForNodeIntersection(const ZubPCBooleanAST* cloudExpression) {
        m_side.PrependQueries(cloudExpression);
    }

    JexMathBox m_cloudBox;
    zubpc::CoordinateSystem m_coordinateSystem = zubpc::SINGLE_PRECISION;
    QuerySide m_side;
    bool m_cacheInitialised = false;
};
