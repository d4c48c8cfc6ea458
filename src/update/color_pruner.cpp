#include "update/color_pruner.h"

#include <algorithm>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "host/environment.h"
#include "core/result_codes.h"
#include "update/pruning_support.h"

namespace {

using zubpc::upd::kPruningMetaName;
constexpr double kDeltaECap = 100.0;

// Sets every point's pruning byte to 0: the verdicts of an earlier update in this session must not
// carry over to old points that the new editable area does not visit.
class ZeroPruningBytes : public ZubPCDispatcher {
public:
    HRESULT Run(ZubPointCloudImpl& cloud) {
        const HRESULT hr = RequestData(kPruningMetaName, zubpc::StreamFlags(7));
        if (FAILED(hr)) return hr;
        zubpc::DispatcherConfig config;
        config.reserved = 0;
        config.threadLimit = JexThreads::GetProcessorsNumber();
        return cloud.Dispatch(this, config, zubpc::Algorithm(0));
    }
    HRESULT InitTraversal(const zubpc::TraversalConfig&) override {
        m_stride = GetTotalMetaDataSize();
        m_offset = GetMetaDataOffset(kPruningMetaName);
        return S_OK;
    }
    HRESULT Dispatch(Batch batch) override {
        if (batch.empty()) return S_FALSE;
        const auto& [data, node] = batch.front();
        if (!data) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
        char* records = const_cast<char*>(data);
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) records[m_stride * i + m_offset] = 0;
        return S_OK;
    }

private:
    uint64_t m_stride = 0;
    uint64_t m_offset = 0;
};

}  // namespace

template <typename T>
ZubPCUpdColorPruner<T>::ZubPCUpdColorPruner(const zubpc::UpdateConfig& config, const zubpc::UpdateInput& input,
                                            ZubPCUpdaterObserver* observer, uint32_t step)
    : Config(&config), Input(&input), Observer(observer), Step(step) {}

template <typename T>
ZubPCUpdColorPruner<T>::~ZubPCUpdColorPruner() = default;

template <typename T>
HRESULT ZubPCUpdColorPruner<T>::Run(ZubPointCloudImpl& existing, ZubPointCloudImpl& scan) {
    return zubpc::upd::RunPruningPass(*this, *Config, Observer, Step, existing, scan, [&] {
        HRESULT hr = existing.RegisterVolatileMetaData(kPruningMetaName, 1, nullptr, true);
        // Registered by an earlier update of this session: start again from zeroes.
        if (hr == S_FALSE) hr = ZeroPruningBytes().Run(existing);
        const char* requests[][2] = {{"DEF_POSITION", "m"}, {"DEF_POSITION", "o"}, {"DEF_COLOR", "m"},
                                     {"DEF_COLOR", "o"}};
        for (const auto& req : requests) {
            if (FAILED(hr)) break;
            hr = req[1][0] == 'm' ? RequestData(req[0], zubpc::StreamFlags(13))
                                  : RequestOtherData(req[0], zubpc::StreamFlags(13));
        }
        if (SUCCEEDED(hr)) hr = RequestData(kPruningMetaName, zubpc::StreamFlags(7));
        if (SUCCEEDED(hr)) hr = ClearQueries();
        if (SUCCEEDED(hr)) hr = ClearOtherQueries();
        if (SUCCEEDED(hr) && Input->GetEditableArea()) {
            hr = SetQueryExpression(*Input->GetEditableArea());
            if (SUCCEEDED(hr)) hr = SetOtherQueryExpression(*Input->GetEditableArea());
        }
        if (SUCCEEDED(hr)) {
            JexColorProfile* profile = JexColorProfileFactory::CreateSRGBColorProfile();
            if (!profile) {
                hr = ZUBPCUPDATER_E_NO_COLOR_PROFILE;
            } else {
                hr = Transform.CreateTransformToLAB(profile, 0x40019, 0);
                profile->Release();
            }
        }
        return hr;
    });
}

template <typename T>
HRESULT ZubPCUpdColorPruner<T>::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                            const zubpc::TraversalConfig&) {
    MainRecordStride = GetTotalMetaDataSize();
    MainPositionOffset = GetMetaDataOffset("DEF_POSITION");
    MainColorOffset = GetMetaDataOffset("DEF_COLOR");
    PruningOffset = GetMetaDataOffset(kPruningMetaName);
    OtherRecordStride = GetOtherTotalMetaDataSize();
    OtherPositionOffset = GetOtherMetaDataOffset("DEF_POSITION");
    OtherColorOffset = GetOtherMetaDataOffset("DEF_COLOR");
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdColorPruner<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    if (batch.empty() || !std::get<0>(batch.front())) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    const ZubPointCloudNode& node = std::get<1>(batch.front());
    char* records = const_cast<char*>(std::get<0>(batch.front()));
    const uint64_t n = node.GetClusterPoints();
    HRESULT status = S_OK;
    if (Config->GetUpdateMethod() == 2) {
        const uint8_t b = Config->GetKeepIsolatedOldPoints() ? 0 : 1;
        for (uint64_t i = 0; i < n; ++i) records[uint64_t{MainRecordStride} * i + PruningOffset] = static_cast<char>(b);
    } else if (Config->GetUpdateMethod() == 0) {
        status = PruneByColour(node, records, other);
        if (status == ZUBPCUPDATER_E_INVALID_BOUNDING_BOX) return status;
    }
    if (Observer) Observer->Update(n);
    return status;
}

template <typename T>
HRESULT ZubPCUpdColorPruner<T>::PruneByColour(const ZubPointCloudNode& node, char* records, const Batch& other) {
    zubpc::upd::PruningSearch<T> search(Config->GetResolutionDistance());
    // A tree that could not be built finds nothing: every point is then isolated.
    ZUB_RETURN_IF_FAILED(search.Build(node, other, OtherRecordStride, OtherPositionOffset));
    const uint8_t isolated = Config->GetKeepIsolatedOldPoints() ? 0 : 1;
    const double maxDeltaE = Config->GetMaximumDeltaE();
    HRESULT status = S_OK;
    for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
        char* record = records + uint64_t{MainRecordStride} * i;
        uint8_t b = isolated;
        const auto& matches = search.Near(record + MainPositionOffset);
        if (!matches.empty()) {
            b = 1;
            double oldLab[3];
            if (status == S_OK)
                status = Transform.DoTransform(reinterpret_cast<const unsigned char*>(record + MainColorOffset), oldLab);
            for (const auto& match : matches) {
                if (b != 1 || status != S_OK) break;
                const char* newRecord = reinterpret_cast<const char*>(search.GetPoint(match.second)) - OtherPositionOffset;
                double newLab[3], d = 0.0;
                status = Transform.DoTransform(reinterpret_cast<const unsigned char*>(newRecord + OtherColorOffset), newLab);
                if (status != S_OK) break;
                status = JexColorTransform::ComputeDeltaE(oldLab, newLab, DELTA_E_CIE2000, d, 3.0, Weights);
                if (status != S_OK) break;
                if (maxDeltaE >= std::min(d, kDeltaECap)) b = 0;
            }
        }
        record[PruningOffset] = static_cast<char>(b);
    }
    return status;
}

template class ZubPCUpdColorPruner<float>;
template class ZubPCUpdColorPruner<double>;
