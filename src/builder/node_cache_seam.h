#pragma once
// The builder's view of the cloud it builds. The builder lies below the cloud layer: it reaches the
// cloud that drives it only through these interfaces, which the accelerator implementation
// implements (never by a cast to the cloud's classes).
#include <cstdint>
#include <vector>

#include "builder/morton.h"
#include "core/cloud_types.h"
#include "host/hresult.h"

class ZubContentManager;
class ZubPCAcceleratorContainer;
class ZubPCBuilderObserver;
class ZubPCLODContainer;
class ZubPCLODNodeCache;
class ZubPCUpdateIterationCache;
class ZubPointCloudSettings;
struct ZubPCPointMoments;

// What the accelerator hand-over of a build needs from the cloud's node cache: replacing it by a
// new cache over the freshly stored accelerator container, and loading the first iteration into it.
class ZubPCBuilderNodeCacheSeam {
public:
    virtual ~ZubPCBuilderNodeCacheSeam() = default;
    // Deletes the cloud's node cache, makes a new one with the cloud's settings and gives it the
    // container (which the cloud's content manager owns).
    virtual HRESULT ReplaceNodeCache(ZubPCAcceleratorContainer& container) = 0;
    // Loads iteration 0 through the cloud's update-iteration cache into the new node cache.
    virtual HRESULT LoadFirstIteration() = 0;
};

// One loadable node of the shown iteration, as the levels of detail read it: its run of points.
struct ZubPCBuildLeaf {
    uint64_t firstPoint = 0;
    uint64_t pointCount = 0;
};

// Everything else that a build, its levels of detail and its LOD node cache ask of the cloud.
class ZubPCBuilderCloudSeam : public ZubPCBuilderNodeCacheSeam {
public:
    // ---- content and settings ----
    // The cloud's containers, record layout, index header and repository.
    virtual ZubContentManager& GetBuildContent() = 0;
    virtual const ZubPointCloudSettings& GetBuildSettings() const = 0;

    // ---- Morton frame ----
    // Stores the fitted grid box as the cloud's Morton seed.
    virtual HRESULT SetMortonSeedFromBox(const double (&min)[3], const double (&max)[3]) = 0;
    // The functor of the shown iteration, over the seed.
    virtual HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const = 0;
    virtual HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const = 0;

    // ---- update iterations ----
    virtual ZubPCUpdateIterationCache& GetBuildIterations() = 0;
    virtual uint64_t GetUpdateIterationCount() const = 0;
    virtual bool IsUpdateAuxiliary() const = 0;
    // The accumulator to which the build adds every point it places, or null. Only an
    // update-auxiliary import that computes the scan's oriented box sets one.
    virtual ZubPCPointMoments* GetMomentAccumulator() const = 0;
    virtual void SetSeedPlacement(uint64_t code, int level) = 0;
    // Shows `iteration` in all the cloud's caches, even when it is shown already.
    virtual HRESULT ShowIteration(uint64_t iteration) = 0;

    // ---- levels of detail ----
    // Makes the cloud's LOD node cache on first use and attaches it to the container.
    virtual HRESULT InstantiateLODNodeCache(ZubPCLODContainer& container) = 0;
    virtual ZubPCLODNodeCache* GetLODNodeCache() const = 0;

    // ---- the shown iteration ----
    virtual uint64_t GetPointCount() const = 0;
    virtual HRESULT GetLoadableLeaves(std::vector<ZubPCBuildLeaf>& out) const = 0;
    virtual HRESULT GetCoordinateSystem(zubpc::CoordinateSystem& system) const = 0;
    virtual HRESULT GetOrigin(double (&origin)[3]) const = 0;

    // ---- point sizes ----
    // Runs the point-size operator over the whole cloud with the given search radius, writing the
    // sizes into the alpha byte of "DEF_COLOR".
    virtual HRESULT ComputeAlphaPointSizes(double radius, ZubPCBuilderObserver* observer) = 0;
};
