/*
 * Walks a plane's domain as a quadtree while carrying along the octree nodes that meet each
 * quadrant's column. Run_ builds the frame from the cloud's box and starts the dispatch, and
 * InitTraversal puts the root quadrant with the cloud's root node in m_current. From there
 * DescendThroughHierarchy queues the child quadrants of m_current, Pop moves on to the next one,
 * and ClusterDispatch turns a cluster's code and depth into a rectangle for the subclass. Clusters
 * put aside in m_requeued wait until RestartTraversal makes them the new queue.
 */
#include "operators/oriented_sample_dispatcher.h"

#include <algorithm>
#include <cfloat>
#include <utility>

#include "builder/morton.h"
#include "cloud/point_cloud.h"
#include "core/result_codes.h"
#include "host/math_obb.h"

namespace {
constexpr double kGridCells = 1048576.0;  // 2^20 per axis
constexpr uint16_t kOperatorNeighbours = 0xFF88;
}  // namespace

ZubPCOrientedSampleDispatcher::ZubPCOrientedSampleDispatcher() {
    for (int a = 0; a < 3; ++a) {
        m_frameMin[a] = DBL_MAX;
        m_frameMax[a] = -DBL_MAX;
    }
}
ZubPCOrientedSampleDispatcher::ZubPCOrientedSampleDispatcher(const ZubPCOrientedSampleDispatcher& other) = default;
ZubPCOrientedSampleDispatcher& ZubPCOrientedSampleDispatcher::operator=(const ZubPCOrientedSampleDispatcher& other) =
    default;
ZubPCOrientedSampleDispatcher::~ZubPCOrientedSampleDispatcher() = default;

HRESULT ZubPCOrientedSampleDispatcher::InitSampleDispatch(const zubpc::TraversalConfig&) { return S_OK; }

JexMathPlane ZubPCOrientedSampleDispatcher::GetPlane() const { return JexMathPlane(m_origin, m_first, m_second); }

void ZubPCOrientedSampleDispatcher::SetFrame(const JexMathPlane& plane, const JexMathBox& box) {
    m_origin = plane.GetOrigin();
    m_first = plane.GetFirstDirection();
    m_second = plane.GetSecondDirection();
    m_normal = plane.GetNormal();
    for (int a = 0; a < 3; ++a) {
        m_frameMin[a] = DBL_MAX;
        m_frameMax[a] = -DBL_MAX;
    }
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    // Each bit of i picks the low or high limit of one axis: i = 5 takes high x, low y and high z.
    // All eight corners are needed because the plane may be tilted against the box.
    for (unsigned i = 0; i < 8; ++i) {
        const JexMathPoint corner((i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]);
        const JexMathVector d = corner - m_origin;
        const double c[3] = {d.Dot(m_first), d.Dot(m_second), d.Dot(m_normal)};
        for (int a = 0; a < 3; ++a) {
            m_frameMin[a] = std::min(m_frameMin[a], c[a]);
            m_frameMax[a] = std::max(m_frameMax[a], c[a]);
        }
    }
    // Widened along the normal only, so that a cloud lying flat in the plane still gets a column
    // with thickness. The u and v limits stay exact, since the quadrant grid is scaled to them.
    m_frameMin[2] -= 1.0;
    m_frameMax[2] += 1.0;
    m_functor = {m_frameMin[0], m_frameMin[1], 1 / (m_frameMax[0] - m_frameMin[0]), 1 / (m_frameMax[1] - m_frameMin[1])};
}

HRESULT ZubPCOrientedSampleDispatcher::Run_(ZubPointCloud& cloud, const JexMathPlane& plane,
                                            const zubpc::DispatcherConfig& config) {
    JexMathBox box;
    ZUB_RETURN_IF_FAILED(cloud.GetBoundingBox(box));
    m_cloud = &cloud;
    SetFrame(plane, box);
    zubpc::DispatcherConfig own = config;
    own.neighbours = kOperatorNeighbours;
    const HRESULT hr = cloud.Dispatch(this, own, zubpc::OPERATOR_DRIVEN);
    // The cloud and the scales are dropped on success and failure alike, so InitTraversal refuses
    // to start until both are set again.
    m_cloud = nullptr;
    m_functor.InvExtentU = 0;
    m_functor.InvExtentV = 0;
    return hr;
}

HRESULT ZubPCOrientedSampleDispatcher::InitTraversal(const zubpc::TraversalConfig& config) {
    if (!m_cloud || !(m_functor.InvExtentU > 0) || !(m_functor.InvExtentV > 0)) return ZUBPCOPERATOR_E_NO_POINTCLOUD;
    m_pending.clear();
    m_requeued.clear();
    // Code 0 at depth -1 stands for the whole domain.
    m_current = ZubPCNodeCluster(0, -1);
    m_current.SetMainNode(m_cloud->GetRootNode());
    return InitSampleDispatch(config);
}

void ZubPCOrientedSampleDispatcher::QuadrantRectangle(uint64_t code, int depth, double (&lower)[2],
                                                      double (&upper)[2]) const {
    uint32_t index[3];
    morton::Decode(code, &index[0], &index[1], &index[2]);
    // Depth -1 gives a size of 2^20 cells, the whole domain; depth 0 gives 2^19, half of it on
    // each axis; depth 19 gives a single cell. The clamp keeps the shift within 0 to 20.
    const int level = std::clamp(depth, -1, kDeepestQuadrant);
    const double size = static_cast<double>(uint64_t{1} << (kDeepestQuadrant - level));
    for (int a = 0; a < 2; ++a) {
        const double extent = m_frameMax[a] - m_frameMin[a];
        lower[a] = m_frameMin[a] + index[a] / kGridCells * extent;
        upper[a] = m_frameMin[a] + (index[a] + size) / kGridCells * extent;
    }
}

bool ZubPCOrientedSampleDispatcher::NodeIntersectsQuadrant(const ZubPointCloudNode& node, uint64_t code,
                                                           int depth) const {
    double lower[2], upper[2];
    QuadrantRectangle(code, depth, lower, upper);
    // The column is a box in the plane's frame: the quadrant's rectangle in u and v, and the full
    // widened range along the normal. Frame coordinates are relative to m_origin, hence the sum
    // starting there.
    const JexMathPoint centre = m_origin + ((lower[0] + upper[0]) / 2) * m_first +
                                ((lower[1] + upper[1]) / 2) * m_second +
                                ((m_frameMin[2] + m_frameMax[2]) / 2) * m_normal;
    const JexMathVector half((upper[0] - lower[0]) / 2, (upper[1] - lower[1]) / 2, (m_frameMax[2] - m_frameMin[2]) / 2);
    const JexMathOBB column(m_first, m_second, m_normal, half, centre);
    double lo[3], hi[3];
    // A node that cannot give its box counts as not meeting the quadrant and is left out.
    if (!node.GetSpaceBoundingBox(lo, hi)) return false;
    const JexMathOBB cell = JexMathOBB::FromBox(JexMathBox(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]));
    return cell.IsIntersecting(column);
}

void ZubPCOrientedSampleDispatcher::Contribute(ZubPCNodeCluster& child, const ZubPointCloudNode& node) {
    if (NodeIntersection(node) != S_OK || !NodeIntersectsQuadrant(node, child.GetCode(), child.GetDepth()))
        return;
    ZubPointCloudNode children[8];
    // A node without children to offer is carried down itself, so its points stay available to
    // deeper quadrants. It goes to the own nodes and never becomes the main node.
    if (!node.HasChildren() || !node.GetChildren(children)) {
        child.GetOwnNodes().push_back(node);
        return;
    }
    for (const ZubPointCloudNode& c : children) {
        if (!c.IsValid() || NodeIntersection(c) != S_OK || !NodeIntersectsQuadrant(c, child.GetCode(), child.GetDepth()))
            continue;
        // The first child node that passes becomes the main node, and later ones, also from other
        // parent nodes, join the own nodes.
        if (!child.MainNode().IsValid())
            child.SetMainNode(c);
        else
            child.GetOwnNodes().push_back(c);
    }
}

bool ZubPCOrientedSampleDispatcher::BuildChildCluster(ZubPCNodeCluster& child, const ZubPCNodeCluster& parent,
                                                      int quadrant) {
    // Each level owns three bits of the code, so the OR never touches the parent's bits. At depth
    // 0 the shift is 57, and quadrant 2 adds 4 << 57.
    const int depth = parent.GetDepth() + 1;
    // Quadrant q sets the u bit (q >> 1) and the v bit (q & 1) of its level.
    const uint64_t code = parent.GetCode() | (uint64_t(2 * quadrant) << (3 * (kDeepestQuadrant - depth)));
    child = ZubPCNodeCluster(code, depth);
    if (!parent.MainNode().IsValid()) return false;
    Contribute(child, parent.MainNode());
    for (const ZubPointCloudNode& node : parent.GetOwnNodes()) {
        if (!node.IsValid()) return false;
        Contribute(child, node);
    }
    // A quadrant that received only childless nodes has no main node and is not built, which ends
    // the descent there.
    return child.MainNode().IsValid();
}

HRESULT ZubPCOrientedSampleDispatcher::DescendThroughHierarchy() {
    if (m_current.IsLoadable()) return ZUBPCOPERATOR_E_INVALID_NODE;
    // Below the deepest level a quadrant would be narrower than one grid cell (and its code shift
    // negative).
    if (m_current.GetDepth() >= kDeepestQuadrant) return S_FALSE;
    bool built = false;
    // Pushing to the front in reverse order leaves quadrant 0 first. The children also come before
    // anything already pending, so the walk goes depth first.
    for (int q = 3; q >= 0; --q) {
        ZubPCNodeCluster child;
        if (!BuildChildCluster(child, m_current, q)) continue;
        m_pending.push_front(std::move(child));
        built = true;
    }
    return built ? S_OK : S_FALSE;
}

void ZubPCOrientedSampleDispatcher::Pop() {
    if (m_pending.empty()) {
        m_current = ZubPCNodeCluster();
        return;
    }
    m_current = std::move(m_pending.front());
    m_pending.pop_front();
}

// Stores a copy; m_current stays as it is until the next Pop or restart.
void ZubPCOrientedSampleDispatcher::RequeueCurrentNodeCluster() { m_requeued.push_back(m_current); }

void ZubPCOrientedSampleDispatcher::RestartTraversal() {
    m_pending.clear();
    if (m_requeued.empty()) {
        m_current = ZubPCNodeCluster();
        return;
    }
    // m_pending was just emptied, so the swap also leaves m_requeued empty for the next round. The
    // clusters keep the order in which they were requeued.
    std::swap(m_pending, m_requeued);
    m_current = std::move(m_pending.front());
    m_pending.pop_front();
}

// An empty queue alone is not the end, because the cluster popped last may still have to be
// handled.
bool ZubPCOrientedSampleDispatcher::TraversalEnd() { return m_pending.empty() && !m_current.IsValid(); }

ZubPCNodeCluster ZubPCOrientedSampleDispatcher::GetCurrentNodeCluster() { return m_current; }

HRESULT ZubPCOrientedSampleDispatcher::Dispatch(Batch batch) {
    batch.clear();
    return ZUBPCOPERATOR_E_NOTIMPL;
}

HRESULT ZubPCOrientedSampleDispatcher::ClusterDispatch(const ZubPCNodeCluster& cluster, Batch batch) {
    double lower[2], upper[2];
    QuadrantRectangle(cluster.GetCode(), cluster.GetDepth(), lower, upper);
    Batch own = std::move(batch);
    // The rectangle lives in local arrays, so a subclass must copy the values if it needs them
    // after the call.
    return DispatchOrientedSample(std::move(own), lower, upper);
}
