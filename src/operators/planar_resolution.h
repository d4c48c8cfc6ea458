#pragma once
// The planar resolution of a cloud: the spacing of its points on the x-y plane, from a planar-tiles
// dispatch. Each tile with points gives the squared radius of a disc holding one point (tile area /
// point count / pi); the resolution is four times the radius at the 20th percentile of them.
#include <mutex>
#include <vector>

#include "operators/height_map_dispatcher.h"

class ZubPointCloudImpl;

class ZubPCPlanarResolutionDispatcher : public ZubPCHeightMapDispatcher {
public:
    ~ZubPCPlanarResolutionDispatcher() override;
    // Adds the tile's squared radius when it holds points; S_FALSE (no heights are written).
    HRESULT OnTile(Batch batch, Tile tile) override;
    // 4 x the square root of the value at trunc(0.2 m) of the m positive squared radii, ascending;
    // ZUBPCUPDATER_E_RESOLUTION_ESTIMATION_FAIL when there is none.
    HRESULT Resolution(double& resolution);
    const std::vector<double>& GetSquaredRadii() const { return m_squaredRadii; }

private:
    std::mutex m_mutex;
    std::vector<double> m_squaredRadii;
};

namespace zubpc {

// Runs the dispatcher over the cloud and answers its resolution, or the dispatch's failure.
HRESULT EstimatePlanarResolutionFromTiles(ZubPointCloudImpl& cloud, double& resolution);

}  // namespace zubpc
