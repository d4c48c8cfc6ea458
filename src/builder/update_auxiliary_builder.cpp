#include "builder/update_auxiliary_builder.h"

#include <algorithm>
#include <cmath>

#include "builder/node_cache_seam.h"
#include "core/result_codes.h"
#include "core/update_iteration_cache.h"
#include "core/update_records.h"

namespace {

constexpr uint32_t kCells = 0x100000;  // cells per axis of a grid

// A depth read from a functor: the root's 0xFFFFFFFF is -1.
int FunctorDepth(uint32_t depth) { return static_cast<int32_t>(depth); }

// A quotient that should be a whole number of extents but may carry rounding noise.
template <typename T>
T Whole(T x) {
    const T r = std::round(x);
    return std::abs(x - r) <= T(1e-4) * std::max(T(1), std::abs(r)) ? r : x;
}

}  // namespace

template <typename T>
ZubPCUpdateAuxiliaryBuilder<T>::ZubPCUpdateAuxiliaryBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                                            std::unique_ptr<ZubPCUpdateAuxiliaryOwner> owner)
    : ZubPCOctreeBuilder<T>(layout, repository), m_owner(std::move(owner)) {}

template <typename T>
ZubPCUpdateAuxiliaryBuilder<T>::~ZubPCUpdateAuxiliaryBuilder() {
    m_owner.reset();
}

template <typename T>
HRESULT ZubPCUpdateAuxiliaryBuilder<T>::BuildLOD(ZubPCBuilderCloudSeam* cloud) {
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    ZubPCUpdateIteration* record = cloud->GetBuildIterations().GetNewIteration();
    if (!record) return ZUBPCBUILDER_E_INVALID_ITERATION;
    record->SetLODPayload(ZubPCUpdItrLODPayload{});
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdateAuxiliaryBuilder<T>::ComputePointSize(ZubPCBuilderCloudSeam*) {
    return S_FALSE;
}

template <typename T>
HRESULT ZubPCUpdateAuxiliaryBuilder<T>::PublishResults(ZubPCBuilderCloudSeam* cloud) {
    ZUB_RETURN_IF_FAILED(ZubPCOctreeBuilder<T>::PublishResults(cloud));
    if (ZubPCUpdateIteration* record = cloud->GetBuildIterations().GetNewIteration())
        record->SetSeedPlacement(m_seedCode, m_seedDepth);
    cloud->SetSeedPlacement(m_seedCode, m_seedDepth);
    return S_OK;
}

template <typename T>
HRESULT ZubPCUpdateAuxiliaryBuilder<T>::RefitMorton() {
    if (!m_owner) return E_FAIL;
    Functor owner;
    if (FAILED(m_owner->GetMortonFunctor(owner))) return E_FAIL;
    T bmin[3], bmax[3];
    for (int a = 0; a < 3; ++a) {
        bmin[a] = static_cast<T>(this->m_boxMin[a]);
        bmax[a] = static_cast<T>(this->m_boxMax[a]);
    }
    uint32_t seed[3];
    int depth = -1;
    if (!PlaceSeed(owner, bmin, bmax, seed, depth) || !RefineSeedPlacement(owner, bmin, bmax, seed, depth))
        return E_FAIL;
    // Every node of the owner moves down by the levels the grid gained; none may pass one cell.
    if (m_owner->GetDeepestNodeDepth() + (depth - FunctorDepth(owner.GetDepth())) > morton::kMaxDepth) return E_FAIL;
    double smin[3], smax[3];
    if (FAILED(m_owner->GetMortonSeedBox(smin, smax))) return E_FAIL;
    m_seedCode = morton::Encode(seed[0], seed[1], seed[2]);
    m_seedDepth = depth;
    for (int a = 0; a < 3; ++a) {
        this->m_gridMin[a] = smin[a];
        this->m_gridMax[a] = smax[a];
    }
    this->m_functor = Functor(static_cast<T>(smin[0]), static_cast<T>(smax[0]), static_cast<T>(smin[1]),
                              static_cast<T>(smax[1]), static_cast<T>(smin[2]), static_cast<T>(smax[2]), m_seedCode,
                              static_cast<uint32_t>(depth));
    // The root of the auxiliary spans the whole new grid.
    T cmin[3], cmax[3];
    this->m_functor.GetCellBoundingBox(0, 0xFFFFFFFFu, cmin, cmax);
    for (int a = 0; a < 3; ++a) {
        this->m_boxMin[a] = cmin[a];
        this->m_boxMax[a] = cmax[a];
    }
    return S_OK;
}

template <typename T>
bool ZubPCUpdateAuxiliaryBuilder<T>::PlaceSeed(const Functor& owner, const T (&bmin)[3], const T (&bmax)[3],
                                               uint32_t (&seed)[3], int& depth) {
    const int dF = FunctorDepth(owner.GetDepth());
    if (dF < -1 || dF > morton::kMaxDepth) return false;
    T rmin[3], rmax[3];
    owner.GetCellBoundingBox(0, 0xFFFFFFFFu, rmin, rmax);
    const T gridScale = std::ldexp(T(1), dF + 1);
    T u[3], lowest[3];
    T ratio = 1;
    for (int a = 0; a < 3; ++a) {
        u[a] = owner.GetInvExtent()[a] / gridScale;  // inverse of the owner's whole grid's extent
        if (!std::isfinite(u[a]) || !(u[a] > 0) || !std::isfinite(bmin[a]) || !std::isfinite(bmax[a])) return false;
        // The new minimum: the owner's grid moved down by a whole number of its extents.
        T e = rmin[a] - std::min(rmin[a], bmin[a]);
        const T x = u[a] * e;
        if (x != std::floor(x)) e = std::ceil(x) / u[a];
        lowest[a] = rmin[a] - e;
    }
    for (int a = 0; a < 3; ++a) ratio = std::max(ratio, (std::max(bmax[a], rmax[a]) - lowest[a]) * u[a]);
    const T levels = std::ceil(std::log2(ratio));
    if (!std::isfinite(levels) || levels < 0 || levels > 20) return false;
    const auto n = static_cast<uint32_t>(levels);
    depth = dF + static_cast<int>(n);
    if (depth > morton::kMaxDepth) return false;  // nodes go down to one cell, at depth 19
    const uint32_t unit = uint32_t{1} << (20 - n);
    const uint32_t mask = unit - 1;
    for (int a = 0; a < 3; ++a) {
        const T cells = std::ceil(Whole((rmin[a] - lowest[a]) * u[a]) * std::ldexp(T(1), static_cast<int>(20 - n)));
        if (!std::isfinite(cells) || cells < 0 || cells > T(2 * kCells)) return false;
        uint64_t v = static_cast<uint64_t>(cells);
        v = (v + mask) / unit * unit;
        if (v >= kCells) v = uint64_t{0xFFFFF / unit} * unit;
        if (v % unit != 0 || v >= kCells) return false;
        seed[a] = ((owner.GetSeed()[a] >> n) & mask) | static_cast<uint32_t>(v);
    }
    return true;
}

template <typename T>
bool ZubPCUpdateAuxiliaryBuilder<T>::DeepenSeedPlacement(uint32_t (&seed)[3], int& depth) {
    ++depth;
    for (uint32_t& s : seed) s >>= 1;
    return depth <= morton::kMaxDepth;
}

template <typename T>
bool ZubPCUpdateAuxiliaryBuilder<T>::RefineSeedPlacement(const Functor& owner, const T (&bmin)[3], const T (&bmax)[3],
                                                         uint32_t (&seed)[3], int& depth) {
    const int dF = FunctorDepth(owner.GetDepth());
    if (depth < dF || depth > morton::kMaxDepth) return false;
    const T* origin = owner.GetOrigin();
    const T* inv = owner.GetInvExtent();
    // The owner's grid is a node of depth a of the new grid, `unit` cells wide.
    auto unitOf = [&] { return int64_t{1} << (morton::kMaxDepth - (depth - dF - 1)); };
    auto extent = [&](int a, T& low, T& high) {
        const T scale = std::ldexp(T(1), morton::kMaxDepth - depth);
        low = (bmin[a] - origin[a]) * inv[a] * scale;
        high = (bmax[a] - origin[a]) * inv[a] * scale;
        return std::isfinite(low) && std::isfinite(high);
    };
    for (int a = 0; a < 3;) {
        T low, high;
        if (!extent(a, low, high)) return false;
        const int64_t unit = unitOf();
        int64_t s = seed[a];
        if (low < -T(s)) {  // the scan starts below cell 0
            const T t = std::ceil((-low - T(s)) / T(unit));
            if (t < 0 || t >= T((kCells - s) / unit)) {
                if (!DeepenSeedPlacement(seed, depth)) return false;
                continue;
            }
            s += static_cast<int64_t>(t) * unit;
            if (low < -T(s)) {
                s += unit;
                if (low < -T(s)) return false;
            }
            if (s >= kCells) {
                if (!DeepenSeedPlacement(seed, depth)) return false;
                continue;
            }
            seed[a] = static_cast<uint32_t>(s);
        }
        // The scan reaches beyond the grid's end. A point on the end face itself lies in the last
        // cell (the functor clamps it there), as the owner's own points on its box's face do.
        if (T(kCells - s) < high) {
            if (!DeepenSeedPlacement(seed, depth)) return false;
            continue;
        }
        ++a;
    }
    // Centring: the blocks from the owner's first to the scan's last sit in the middle of the grid.
    const int64_t unit = unitOf();
    const int64_t blocks = int64_t{1} << (depth - dF);
    for (int a = 0; a < 3; ++a) {
        T low, high;
        if (!extent(a, low, high)) return false;
        const int64_t s = seed[a];
        const auto lo = static_cast<uint32_t>(std::min<int64_t>(s, static_cast<int64_t>(std::floor(low)) + s));
        const auto hi = static_cast<uint32_t>(std::max<int64_t>(s, static_cast<int64_t>(std::floor(high)) + s));
        const int64_t L = static_cast<int64_t>(lo) / unit;
        const int64_t H = static_cast<int64_t>(hi) / unit;
        const int64_t moved = s + ((blocks - 1 + L - H) / 2 - L) * unit;
        if (moved < 0 || moved >= kCells) return false;
        seed[a] = static_cast<uint32_t>(moved);
    }
    return true;
}

ZubPCIOctreeBuilder* ZubPCCreateUpdateAuxiliaryBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                                       zubpc::CoordinateSystem cs,
                                                       std::unique_ptr<ZubPCUpdateAuxiliaryOwner> owner) {
    if (cs == zubpc::SINGLE_PRECISION)
        return new (std::nothrow) ZubPCUpdateAuxiliaryBuilder<float>(layout, repository, std::move(owner));
    if (cs == zubpc::DOUBLE_PRECISION)
        return new (std::nothrow) ZubPCUpdateAuxiliaryBuilder<double>(layout, repository, std::move(owner));
    return nullptr;
}

template class ZubPCUpdateAuxiliaryBuilder<float>;
template class ZubPCUpdateAuxiliaryBuilder<double>;
