#pragma once
// Gives every point of a cloud a size: the local spacing of the points around it. For each point
// its 40 nearest neighbours strictly within the search radius are sorted by direction into an
// equal-area sphere grid of 15-degree cells, each cell keeping its nearest distance; the spacing is
// the largest of those cell distances that are minima over a 30-degree disc of directions. The
// spacing is written as a float into a metadata column of the caller's choice or, by default, into
// the alpha byte of "DEF_COLOR" as spacing / radius scaled to 0..255.
//
// One dispatch over the cloud: every batch is a main node with the nodes within the radius of it;
// only the main node's records are written, and each node is the main node of one batch.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/point_cloud_types.h"
#include "core/zubpc_export.h"

class ZubPCBuilderObserver;
class ZubPCTraversalObserver;
class ZubPointCloudImpl;

class ZUBPC_API ZubPCPointSizeOper : public ZubPCDispatcher {
public:
    explicit ZubPCPointSizeOper(double radius);
    ZubPCPointSizeOper(const ZubPCPointSizeOper&) = delete;
    ZubPCPointSizeOper& operator=(const ZubPCPointSizeOper&) = delete;
    ~ZubPCPointSizeOper() override;

    // Writes the spacing as a float into that metadata (registered with 4 bytes by Run).
    void SetMetadataName(std::string_view name) { MetadataName = name; }
    // Back to the default target, the alpha byte of "DEF_COLOR".
    void UseColorAlphaChannel() { MetadataName.clear(); }
    // Leaves whose points all lie before this point index are left as they are.
    void SetFirstPointToProcess(uint64_t first) { FirstPointToProcess = first; }
    const std::string& GetMetadataName() const { return MetadataName; }
    double GetRadius() const { return Radius; }
    uint64_t GetFirstPointToProcess() const { return FirstPointToProcess; }

    // S_FALSE without touching the cloud when its settings skip point sizes or the radius is not
    // positive; ZUBPCOPERATOR_E_INVALID_PARAMETER for a radius that is not a finite number. Else the
    // first failure of registration, levels of detail or the dispatch, or S_OK.
    HRESULT Run(ZubPointCloudImpl& cloud);
    // With Begin(point count, step 16) before and End(result) after.
    HRESULT Run(ZubPointCloudImpl& cloud, ZubPCBuilderObserver* observer);
    // With Begin(point count, "Computing spacing") before and End() after.
    HRESULT Run(ZubPointCloudImpl& cloud, ZubPCTraversalObserver* observer);

    // Takes the record layout of the walk. The target must be in it: a float column of at least
    // 4 bytes, or a colour of at least 4 bytes (RGBA) for the alpha byte;
    // ZUBPCOPERATOR_E_UNREGISTERED_METADATA or ZUBPCOPERATOR_E_BAD_METADATA_SIZE otherwise.
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // ZUBPCOPERATOR_E_UNSUPPORTED_FLOAT for a precision other than single and double;
    // ZUBPCOPERATOR_E_INVALID_NODE for an empty batch or a main node without records;
    // ZUBPCOPERATOR_E_NO_NODE_BBOX for a main node without box.
    HRESULT Dispatch(Batch batch) override;
    // Discards clusters without a valid main node and leaves whose points all lie before the first
    // point to process; inner nodes are kept so that the walk reaches their leaves.
    bool DiscardNodeCluster(const ZubPCNodeCluster& cluster) override;

protected:
    // What Run prepares before its dispatch: the precision and the sphere grid's neighbour table.
    void PrepareDispatch(zubpc::CoordinateSystem system);

private:
    template <typename T>
    HRESULT DispatchBody(const Batch& batch);
    template <typename T>
    void BuildNeighbourTable();
    void ReportProgress(uint64_t points);

    std::string MetadataName;
    double Radius;
    uint64_t FirstPointToProcess = 0;
    std::vector<std::vector<uint64_t>> NeighbourTable;
    uint32_t PositionOffset = 0;
    uint32_t RecordStride = 0;
    uint32_t TargetOffset = 0;
    uint32_t CoordinateSystem = zubpc::DOUBLE_PRECISION;
    std::mutex ProgressMutex;
    ZubPCBuilderObserver* BuilderObserver = nullptr;
    ZubPCTraversalObserver* TraversalObserver = nullptr;
};
