#include "operators/planar_resolution.h"

#include <algorithm>
#include <cmath>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "operators/operator_dispatch_config.h"

ZubPCPlanarResolutionDispatcher::~ZubPCPlanarResolutionDispatcher() = default;

HRESULT ZubPCPlanarResolutionDispatcher::OnTile(Batch batch, Tile tile) {
    uint64_t n = 0;
    for (const auto& entry : batch) n += std::get<1>(entry).GetClusterPoints();
    if (n != 0) {
        const double r2 = (tile[1] - tile[0]) * (tile[3] - tile[2]) / static_cast<double>(n) / 3.141592653589793;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_squaredRadii.push_back(r2);
    }
    return S_FALSE;
}

HRESULT ZubPCPlanarResolutionDispatcher::Resolution(double& resolution) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<double> positive;
    for (const double v : m_squaredRadii)
        if (v > 0.0) positive.push_back(v);
    if (positive.empty()) return ZUBPCUPDATER_E_RESOLUTION_ESTIMATION_FAIL;
    std::sort(positive.begin(), positive.end());
    const size_t i = static_cast<size_t>(0.2 * static_cast<double>(positive.size()));
    resolution = 4.0 * std::sqrt(positive[std::min(i, positive.size() - 1)]);
    return S_OK;
}

namespace zubpc {

HRESULT EstimatePlanarResolutionFromTiles(ZubPointCloudImpl& cloud, double& resolution) {
    ZubPCPlanarResolutionDispatcher dispatcher;
    ZUB_RETURN_IF_FAILED(dispatcher.RequestData("DEF_POSITION", zubpc::StreamFlags(13)));
    ZUB_RETURN_IF_FAILED(cloud.Dispatch(&dispatcher, OperatorDispatchConfig(1, TILE_NODES, -1.0f), PLANAR_TILES));
    return dispatcher.Resolution(resolution);
}

}  // namespace zubpc
