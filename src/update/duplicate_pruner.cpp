#include "update/duplicate_pruner.h"

#include <cstring>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "operators/kd_tree.h"
#include "update/byte_value_query.h"
#include "update/pruning_support.h"

namespace {
constexpr const char* kPruning = "DEF_UPD_PRUNING";
}  // namespace

template <typename T>
ZubPCUpdDuplicatePruner<T>::ZubPCUpdDuplicatePruner(const zubpc::UpdateConfig& config,
                                                    const zubpc::UpdateInput& input, ZubPCUpdaterObserver* observer,
                                                    uint32_t step)
    : Config(&config), Input(&input), Observer(observer), Step(step) {}

template <typename T>
ZubPCUpdDuplicatePruner<T>::~ZubPCUpdDuplicatePruner() = default;

template <typename T>
HRESULT ZubPCUpdDuplicatePruner<T>::Run(ZubPointCloudImpl& existing, ZubPointCloudImpl& scan) {
    const double r = Config->GetResolutionDistance();
    if (!(r > 0.0)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    if (Observer) Observer->Begin(scan.GetPointCount(), Step);
    const char leaveOut = 1;
    HRESULT hr = scan.RegisterVolatileMetaData(kPruning, 1, &leaveOut, true);
    if (SUCCEEDED(hr)) hr = RequestData("DEF_POSITION", zubpc::StreamFlags(13));
    if (SUCCEEDED(hr)) hr = RequestOtherData("DEF_POSITION", zubpc::StreamFlags(13));
    if (SUCCEEDED(hr)) hr = RequestData(kPruning, zubpc::StreamFlags(7));
    if (SUCCEEDED(hr)) hr = RequestOtherData(kPruning, zubpc::StreamFlags(13));
    if (SUCCEEDED(hr)) hr = ClearQueries();
    if (SUCCEEDED(hr)) hr = ClearOtherQueries();
    if (SUCCEEDED(hr) && Input->GetEditableArea()) hr = SetQueryExpression(*Input->GetEditableArea());
    if (SUCCEEDED(hr)) {
        // The other batches then hold only the old points that stay.
        const uint8_t keep = 0;
        ZubPCIQuery* query = new ZubPCUpdByteValueQuery(kPruning, &keep);
        hr = AddOtherQuery(query);  // takes over the reference on success
        if (FAILED(hr)) query->Release();
    }
    if (SUCCEEDED(hr)) {
        const zubpc::DoubleDispatcherConfig config = zubpc::upd::PruningDispatchConfig(static_cast<float>(r));
        hr = scan.DoubleDispatch(existing, this, config, zubpc::Algorithm(0));
    }
    if (Observer) Observer->End(hr);
    return hr;
}

template <typename T>
HRESULT ZubPCUpdDuplicatePruner<T>::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                                const zubpc::TraversalConfig&) {
    OtherRecordStride = GetOtherTotalMetaDataSize();
    OtherPositionOffset = GetOtherMetaDataOffset("DEF_POSITION");
    OtherPruningOffset = GetOtherMetaDataOffset(kPruning);
    MainRecordStride = GetTotalMetaDataSize();
    MainPositionOffset = GetMetaDataOffset("DEF_POSITION");
    PruningOffset = GetMetaDataOffset(kPruning);
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdDuplicatePruner<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    if (batch.empty()) return E_FAIL;
    char* records = const_cast<char*>(std::get<0>(batch.front()));
    const ZubPointCloudNode& node = std::get<1>(batch.front());
    if (!records) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    const double r = Config->GetResolutionDistance();
    double min[3], max[3];
    if (!zubpc::upd::WidenedNodeBox(node, r, min, max)) return ZUBPCUPDATER_E_INVALID_BOUNDING_BOX;
    const auto lists = zubpc::upd::ListRecordsInBox<T>(other, min, max, OtherRecordStride, OtherPositionOffset);
    ZubPCKdTree<T> tree;
    // A failed build leaves the tree empty: the points are still given their verdict.
    HRESULT status = tree.Build(other, lists, OtherRecordStride, OtherPositionOffset) ? S_OK : E_FAIL;
    typename ZubPCKdTree<T>::RadiusResult found;
    found.SquaredRadius = static_cast<T>(zubpc::upd::SquaredSearchRadius(r));
    found.Matches.reserve(1024);
    const uint64_t n = node.GetClusterPoints();
    for (uint64_t i = 0; i < n; ++i) {
        char* record = records + uint64_t{MainRecordStride} * i;
        T p[3];
        std::memcpy(p, record + MainPositionOffset, sizeof(p));
        found.Matches.clear();
        tree.RadiusSearch(tree.GetRoot(), p, found);
        record[PruningOffset] = found.Matches.empty() ? 0 : 1;
    }
    if (Observer) Observer->Update(n);
    return status;
}

template class ZubPCUpdDuplicatePruner<float>;
template class ZubPCUpdDuplicatePruner<double>;
