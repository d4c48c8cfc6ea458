#include "update/duplicate_pruner.h"

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "update/byte_value_query.h"
#include "update/pruning_support.h"

namespace {
using zubpc::upd::kPruningMetaName;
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
    return zubpc::upd::RunPruningPass(*this, *Config, Observer, Step, scan, existing, [&] {
        const char leaveOut = 1;
        HRESULT hr = scan.RegisterVolatileMetaData(kPruningMetaName, 1, &leaveOut, true);
        if (SUCCEEDED(hr)) hr = RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        if (SUCCEEDED(hr)) hr = RequestOtherData("DEF_POSITION", zubpc::StreamFlags(13));
        if (SUCCEEDED(hr)) hr = RequestData(kPruningMetaName, zubpc::StreamFlags(7));
        if (SUCCEEDED(hr)) hr = RequestOtherData(kPruningMetaName, zubpc::StreamFlags(13));
        if (SUCCEEDED(hr)) hr = ClearQueries();
        if (SUCCEEDED(hr)) hr = ClearOtherQueries();
        if (SUCCEEDED(hr) && Input->GetEditableArea()) hr = SetQueryExpression(*Input->GetEditableArea());
        if (SUCCEEDED(hr)) {
            // The other batches then hold only the old points that stay.
            const uint8_t keep = 0;
            ZubPCIQuery* query = new ZubPCUpdByteValueQuery(kPruningMetaName, &keep);
            hr = AddOtherQuery(query);  // takes over the reference on success
            if (FAILED(hr)) query->Release();
        }
        return hr;
    });
}

template <typename T>
HRESULT ZubPCUpdDuplicatePruner<T>::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                                const zubpc::TraversalConfig&) {
    OtherRecordStride = GetOtherTotalMetaDataSize();
    OtherPositionOffset = GetOtherMetaDataOffset("DEF_POSITION");
    OtherPruningOffset = GetOtherMetaDataOffset(kPruningMetaName);
    MainRecordStride = GetTotalMetaDataSize();
    MainPositionOffset = GetMetaDataOffset("DEF_POSITION");
    PruningOffset = GetMetaDataOffset(kPruningMetaName);
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdDuplicatePruner<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    if (batch.empty()) return E_FAIL;
    char* records = const_cast<char*>(std::get<0>(batch.front()));
    const ZubPointCloudNode& node = std::get<1>(batch.front());
    if (!records) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    zubpc::upd::PruningSearch<T> search(Config->GetResolutionDistance());
    const HRESULT built = search.Build(node, other, OtherRecordStride, OtherPositionOffset);
    if (FAILED(built)) return built;
    // A failed build leaves the tree empty: the points are still given their verdict.
    const HRESULT status = built == S_OK ? S_OK : E_FAIL;
    const uint64_t n = node.GetClusterPoints();
    for (uint64_t i = 0; i < n; ++i) {
        char* record = records + uint64_t{MainRecordStride} * i;
        record[PruningOffset] = search.Near(record + MainPositionOffset).empty() ? 0 : 1;
    }
    if (Observer) Observer->Update(n);
    return status;
}

template class ZubPCUpdDuplicatePruner<float>;
template class ZubPCUpdDuplicatePruner<double>;
