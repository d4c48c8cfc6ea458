#include "operators/point_size_oper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "operators/kd_tree.h"
#include "operators/operator_dispatch_config.h"
#include "operators/point_indices_in_box.h"
#include "operators/sphere_grid.h"

namespace {

constexpr double kCellAngle = 0.2617994;  // 15 degrees
constexpr double kDiscAngle = 0.5235988;  // 30 degrees
constexpr size_t kNearest = 40;
constexpr size_t kReservedMatches = 1024;

template <typename T>
void ReadPosition(const char* at, T (&p)[3]) {
    std::memcpy(p, at, sizeof(p));
}

// The spacing: the largest value among the cells that no cell of their disc undercuts. Only the
// filled cells can qualify (an empty cell holds the largest finite T), and the largest qualifying
// value does not depend on the order the cells are looked at, so only those are looked at.
template <typename T>
T Spacing(const std::vector<T>& values, const std::vector<uint64_t>& filled,
          const std::vector<std::vector<uint64_t>>& table) {
    T best = 0;
    for (const uint64_t c : filled) {
        const T v = values[c];
        if (c >= table.size() || !(v < std::numeric_limits<T>::max()) || !(v > best)) continue;
        bool localMinimum = true;
        for (const uint64_t n : table[c]) {
            if (n < values.size() && values[n] < v) {
                localMinimum = false;
                break;
            }
        }
        if (localMinimum) best = v;
    }
    return std::sqrt(best);
}

}  // namespace

ZubPCPointSizeOper::ZubPCPointSizeOper(double radius) : Radius(radius) {}
ZubPCPointSizeOper::~ZubPCPointSizeOper() = default;

template <typename T>
void ZubPCPointSizeOper::BuildNeighbourTable() {
    ZubPCSphereGrid<T> grid(static_cast<T>(kCellAngle));
    grid.BuildNeighbourTable(static_cast<T>(kDiscAngle), NeighbourTable);
}

void ZubPCPointSizeOper::PrepareDispatch(zubpc::CoordinateSystem system) {
    CoordinateSystem = system;
    NeighbourTable.clear();
    if (system == zubpc::SINGLE_PRECISION) BuildNeighbourTable<float>();
    if (system == zubpc::DOUBLE_PRECISION) BuildNeighbourTable<double>();
}

HRESULT ZubPCPointSizeOper::Run(ZubPointCloudImpl& cloud) {
    if (cloud.GetSettings().GetSkipPointSize()) return S_FALSE;
    if (!std::isfinite(Radius)) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    // No neighbourhood to look into: nothing is written.
    if (Radius <= 0) return S_FALSE;
    if (!MetadataName.empty()) ZUB_RETURN_IF_FAILED(cloud.RegisterMetaData(MetadataName.c_str(), 4, false));
    // A cloud that has its levels of detail answers S_FALSE to an unforced build of them; asking
    // only when it has none spares the repository's locks.
    if (!cloud.GetLODNodeCache()) ZUB_RETURN_IF_FAILED(cloud.BuildLOD(false, true));
    zubpc::CoordinateSystem system = zubpc::DOUBLE_PRECISION;
    ZUB_RETURN_IF_FAILED(cloud.GetCoordinateSystem(system));
    PrepareDispatch(system);
    ZUB_RETURN_IF_FAILED(RequestData("DEF_POSITION", zubpc::StreamFlags(13)));
    ZUB_RETURN_IF_FAILED(RequestData(MetadataName.empty() ? "DEF_COLOR" : MetadataName.c_str(), zubpc::StreamFlags(7)));
    // Every batch: a main node with the nodes within the radius of it.
    const zubpc::DispatcherConfig config =
        zubpc::OperatorDispatchConfig(0, zubpc::DISTANCE_THRESHOLD, static_cast<float>(Radius));
    return cloud.Dispatch(this, config, zubpc::DEPTH_FIRST);
}

HRESULT ZubPCPointSizeOper::Run(ZubPointCloudImpl& cloud, ZubPCBuilderObserver* observer) {
    BuilderObserver = observer;
    TraversalObserver = nullptr;
    if (observer) observer->Begin(cloud.GetPointCount(), ZubPCBuilderObserver::kPointSize);
    const HRESULT hr = Run(cloud);
    if (observer) observer->End(hr);
    BuilderObserver = nullptr;
    return hr;
}

HRESULT ZubPCPointSizeOper::Run(ZubPointCloudImpl& cloud, ZubPCTraversalObserver* observer) {
    TraversalObserver = observer;
    BuilderObserver = nullptr;
    if (observer) observer->Begin(cloud.GetPointCount(), "Computing spacing");
    const HRESULT hr = Run(cloud);
    if (observer) observer->End();
    TraversalObserver = nullptr;
    return hr;
}

HRESULT ZubPCPointSizeOper::InitTraversal(const zubpc::TraversalConfig&) {
    PositionOffset = GetMetaDataOffset("DEF_POSITION");
    RecordStride = GetTotalMetaDataSize();
    const char* target = MetadataName.empty() ? "DEF_COLOR" : MetadataName.c_str();
    const uint32_t size = GetMetaDataSize(target);
    // A target outside the layout would have its offset answered as 0, over the positions.
    if (size == 0) return ZUBPCOPERATOR_E_UNREGISTERED_METADATA;
    if (size < 4) return ZUBPCOPERATOR_E_BAD_METADATA_SIZE;
    TargetOffset = GetMetaDataOffset(target) + (MetadataName.empty() ? 3 : 0);
    return S_OK;
}

bool ZubPCPointSizeOper::DiscardNodeCluster(const ZubPCNodeCluster& cluster) {
    const ZubPointCloudNode& main = cluster.MainNode();
    if (!main.IsValid()) return true;
    if (main.HasChildren()) return false;
    return FirstPointToProcess != 0 && main.GetFirstPoint() + main.GetClusterPoints() <= FirstPointToProcess;
}

HRESULT ZubPCPointSizeOper::Dispatch(Batch batch) {
    if (CoordinateSystem == zubpc::SINGLE_PRECISION) return DispatchBody<float>(batch);
    if (CoordinateSystem == zubpc::DOUBLE_PRECISION) return DispatchBody<double>(batch);
    return ZUBPCOPERATOR_E_UNSUPPORTED_FLOAT;
}

void ZubPCPointSizeOper::ReportProgress(uint64_t points) {
    if (!BuilderObserver && !TraversalObserver) return;
    std::lock_guard<std::mutex> lock(ProgressMutex);
    if (BuilderObserver)
        BuilderObserver->Update(points);
    else
        TraversalObserver->Update(points);
}

template <typename T>
HRESULT ZubPCPointSizeOper::DispatchBody(const Batch& batch) {
    if (batch.empty() || !std::get<0>(batch.front())) return ZUBPCOPERATOR_E_INVALID_NODE;
    const ZubPointCloudNode& main = std::get<1>(batch.front());
    zubpc::PositionBox box;
    box.PositionOffset = PositionOffset;
    if (!main.GetBoundingBox(box.Min, box.Max)) return ZUBPCOPERATOR_E_NO_NODE_BBOX;
    for (int a = 0; a < 3; ++a) {
        box.Min[a] -= Radius;
        box.Max[a] += Radius;
    }
    std::vector<std::vector<uint32_t>> lists;
    if (!zubpc::CollectPointIndicesInBox<T>(batch, lists, RecordStride, box)) return ZUBPCOPERATOR_E_INVALID_NODE;
    ZubPCKdTree<T> tree;
    if (!tree.Build(batch, lists, RecordStride, PositionOffset)) return ZUBPCOPERATOR_E_INVALID_NODE;
    lists.clear();

    ZubPCSphereGrid<T> grid(static_cast<T>(kCellAngle));
    T radius = static_cast<T>(Radius);
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = radius * radius;
    result.Matches.reserve(kReservedMatches);
    std::vector<uint64_t> filled;
    filled.reserve(kNearest);
    // The records handed to a dispatcher that asked for write access are its to change.
    char* records = const_cast<char*>(std::get<0>(batch.front()));
    const uint64_t count = main.GetClusterPoints();
    for (uint64_t i = 0; i < count; ++i) {
        char* record = records + i * RecordStride;
        T p[3];
        ReadPosition(record + PositionOffset, p);
        grid.SetCentre(p[0], p[1], p[2]);
        result.Matches.clear();
        tree.RadiusSearch(tree.GetRoot(), p, result);
        auto& matches = result.Matches;
        if (matches.size() > kNearest) {
            std::nth_element(matches.begin(), matches.begin() + (kNearest - 1), matches.end());
            matches.resize(kNearest);
        }
        filled.clear();
        for (const auto& [d2, number] : matches) {
            if (!(d2 > 0)) continue;  // the point itself and its duplicates have no direction
            T q[3];
            std::memcpy(q, tree.GetPoint(number), sizeof(q));
            uint64_t cell = 0;
            if (grid.Insert(q[0], q[1], q[2], d2, cell)) filled.push_back(cell);
        }
        const T spacing = Spacing(grid.GetValues(), filled, NeighbourTable);
        for (const uint64_t cell : filled) grid.ResetCell(cell);
        if (!MetadataName.empty()) {
            const float value = static_cast<float>(spacing);
            std::memcpy(record + TargetOffset, &value, sizeof(value));
        } else {
            const double scaled = std::min(static_cast<double>(spacing) / Radius * 255.0, 255.0);
            record[TargetOffset] = static_cast<char>(static_cast<uint8_t>(scaled));
        }
    }
    ReportProgress(count);
    return S_OK;
}
