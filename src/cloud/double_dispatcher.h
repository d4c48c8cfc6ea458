#pragma once
// The base of operators that a double dispatch runs over two clouds: each cluster pairs a main node
// of this cloud with nodes of the same cloud and nodes of the other cloud, so that a client can
// compare or merge two clouds region by region. The other side has its own requests, layout and
// queries, which behave exactly as the traverser's own.
#include "cloud/dispatcher.h"

class ZUBPC_API ZubPCDoubleDispatcher : public ZubPCDispatcher {
public:
    ZubPCDoubleDispatcher() = default;
    ZubPCDoubleDispatcher(const ZubPCDoubleDispatcher&) = default;
    ZubPCDoubleDispatcher& operator=(const ZubPCDoubleDispatcher&) = default;
    ~ZubPCDoubleDispatcher() override;

    // A double dispatch starts through InitDoubleDispatchTraversal and hands its batches to the
    // three-argument ClusterDispatch: these answer ZUBPCOPERATOR_E_NOTIMPL.
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    HRESULT Dispatch(Batch batch) override;

    using ZubPCDispatcher::ClusterDispatch;
    // `other` holds the other cloud's nodes of the cluster.
    virtual HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) = 0;
    virtual HRESULT OtherNodeIntersection(const ZubPointCloudNode& node);
    virtual HRESULT OtherNodePairIntersection(const ZubPointCloudNode& a, const ZubPointCloudNode& b,
                                              zubpc::eNeighbours mask, float threshold);
    // A phantom is a cell of this cloud's grid without a node, where the other cloud may have points.
    virtual HRESULT PhantomNodeIntersection(const double (&min)[3], const double (&max)[3]);
    virtual HRESULT PhantomNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                                const ZubPointCloudNode& node, zubpc::eNeighbours mask,
                                                float threshold);
    virtual HRESULT PhantomOthNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                                   const ZubPointCloudNode& node, zubpc::eNeighbours mask,
                                                   float threshold);
    virtual HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                                const zubpc::TraversalConfig& traversal);
    virtual void InitializeOtherCache();
    // Let the client hang data of its own on clusters (ZubPCNodeCluster::SetExtendedData); the
    // cluster does not own it.
    virtual HRESULT BuildRootExtendedData(ZubPCNodeCluster& cluster);
    virtual HRESULT BuildChildExtendedData(ZubPCNodeCluster& child, const ZubPCNodeCluster& parent);

    HRESULT AddOtherQuery(ZubPCIQuery* query) { return m_other.AddQuery(query); }
    HRESULT ClearOtherQueries();
    HRESULT SetOtherQueryExpression(ZubPCIQueryExpression& expression) { return m_other.SetQueryExpression(expression); }
    const ZubPCBooleanAST* GetTraverserOtherQueries() const { return m_other.own.get(); }
    HRESULT RequestOtherData(const char* name, zubpc::StreamFlags flags) {
        return BaseRequestData(m_other.requests, name, flags);
    }
    void SetOtherRequestedData(const RequestedData& list) { m_other.SetRequestedData(list); }
    const RequestedData& GetOtherRequestedMetaData() const { return m_other.requests; }
    uint32_t GetOtherMetaDataCount() const { return m_other.GetMetaDataCount(); }
    uint32_t GetOtherMetaDataOffset(const char* name) const { return m_other.GetMetaDataOffset(name); }
    uint32_t GetOtherMetaDataSize(const char* name) const { return m_other.GetMetaDataSize(name); }
    uint32_t GetOtherTotalMetaDataSize() const { return m_other.GetTotalMetaDataSize(); }

protected:
    const ZubPCMetaDataInfo* GetOtherMetadataInfo() const { return m_other.layout; }

private:
    friend class ZubPCTraversalEngineAccess;

    void SetOtherTraversalMetaData(const ZubPCMetaDataInfo* layout) { m_other.layout = layout; }
    void PrependOtherQueriesForNodeIntersection(const ZubPCBooleanAST* otherCloudExpression) {
        m_other.PrependQueries(otherCloudExpression);
    }

    QuerySide m_other;
};
