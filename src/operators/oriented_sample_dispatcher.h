#pragma once
// The base of work that samples a cloud in columns perpendicular to a plane (an image or height map
// of a facade seen along the plane's normal, for instance). The plane's two directions span a 2-D
// domain divided recursively into quadrants (a 2-D Morton quadtree) that this dispatcher walks
// itself in an operator-driven dispatch: every quadrant carries the octree nodes whose cells meet
// the quadrant's column, and the subclass receives, per quadrant, the batch of those nodes' points
// with the quadrant's rectangle in plane coordinates (relative to the plane's origin).
//
// A quadrant is a node cluster whose code is a 3-D Morton code with all z bits 0 (x bits carry u,
// y bits carry v) and whose depth is the quadtree depth: the root (-1) covers the whole domain, a
// quadrant of depth d is 2^(19 - d) of the 2^20 grid cells wide. Quadrants stop at depth 19.
#include <deque>

#include "cloud/dispatcher.h"
#include "core/zubpc_export.h"
#include "host/math_plane.h"
#include "host/math_vector.h"

class ZubPointCloud;

class ZUBPC_API ZubPCOrientedSampleDispatcher : public ZubPCDispatcher {
public:
    // Maps the plane's (u, v) domain onto 2^20 x 2^20 cells.
    struct MortonFunctor2D {
        double OriginU = 0;
        double OriginV = 0;
        double InvExtentU = 0;
        double InvExtentV = 0;
    };
    static constexpr int kDeepestQuadrant = 19;

    ZubPCOrientedSampleDispatcher();
    ZubPCOrientedSampleDispatcher(const ZubPCOrientedSampleDispatcher& other);
    ZubPCOrientedSampleDispatcher& operator=(const ZubPCOrientedSampleDispatcher& other);
    ~ZubPCOrientedSampleDispatcher() override;

    // Without a cloud set by Run_ (or over a domain without extent): ZUBPCOPERATOR_E_NO_POINTCLOUD.
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    void RestartTraversal() override;
    bool TraversalEnd() override;
    // Pushes the child quadrants that hold a node to descend into, quadrant 0 (lowest u and v)
    // first in line; S_FALSE when there is none; ZUBPCOPERATOR_E_INVALID_NODE for a loadable one.
    HRESULT DescendThroughHierarchy() override;
    void Pop() override;
    // Whole batches are not expected: ZUBPCOPERATOR_E_NOTIMPL.
    HRESULT Dispatch(Batch batch) override;
    HRESULT ClusterDispatch(const ZubPCNodeCluster& cluster, Batch batch) override;
    bool DispatchEmptyMainNodes() const override { return true; }
    void RequeueCurrentNodeCluster() override;
    ZubPCNodeCluster GetCurrentNodeCluster() override;

    // The subclass's callback: the quadrant's batch and its rectangle {ulo, vlo} .. {uhi, vhi}.
    virtual HRESULT DispatchOrientedSample(Batch batch, const double* lower, const double* upper) = 0;
    // Called by InitTraversal once the walk is set up; S_OK.
    virtual HRESULT InitSampleDispatch(const zubpc::TraversalConfig& config);

protected:
    // Sets the frame over the cloud's box and dispatches operator-driven with the neighbour mask
    // 0xFF88; the cloud is held only during the call.
    HRESULT Run_(ZubPointCloud& cloud, const JexMathPlane& plane, const zubpc::DispatcherConfig& config);
    JexMathPlane GetPlane() const;
    const MortonFunctor2D& GetMortonFunctor() const { return m_functor; }
    // The frame of the plane over a box, as Run_ sets it before its dispatch.
    void SetFrame(const JexMathPlane& plane, const JexMathBox& box);
    void SetCloud(ZubPointCloud* cloud) { m_cloud = cloud; }
    // The rectangle {ulo, vlo}, {uhi, vhi} of a quadrant.
    void QuadrantRectangle(uint64_t code, int depth, double (&lower)[2], double (&upper)[2]) const;
    const double* GetFrameMin() const { return m_frameMin; }
    const double* GetFrameMax() const { return m_frameMax; }

private:
    bool BuildChildCluster(ZubPCNodeCluster& child, const ZubPCNodeCluster& parent, int quadrant);
    bool NodeIntersectsQuadrant(const ZubPointCloudNode& node, uint64_t code, int depth) const;
    // Adds `node` to the child: its intersecting children when it has some, else itself.
    void Contribute(ZubPCNodeCluster& child, const ZubPointCloudNode& node);

    JexMathPoint m_origin;
    JexMathVector m_first;
    JexMathVector m_second;
    JexMathVector m_normal;
    MortonFunctor2D m_functor;
    double m_frameMin[3];
    double m_frameMax[3];
    ZubPointCloud* m_cloud = nullptr;
    ZubPCNodeCluster m_current;
    std::deque<ZubPCNodeCluster> m_pending;
    std::deque<ZubPCNodeCluster> m_requeued;
};
