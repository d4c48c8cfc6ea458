#pragma once
// The builder of an update's auxiliary cloud: the same phases as the octree builder, but the new
// scan is placed in the grid of the cloud being updated (the owner), enlarged by powers of two
// where the scan reaches beyond it, so that the codes of both clouds compare. It builds no levels
// of detail and no point sizes.
#include <cstdint>
#include <memory>

#include "builder/morton.h"
#include "builder/octree_builder.h"
#include "host/hresult.h"

// What the auxiliary builder reads of the owner. The cloud layer implements it over the cloud
// being updated, so that the builder never knows the cloud's classes.
class ZubPCUpdateAuxiliaryOwner {
public:
    virtual ~ZubPCUpdateAuxiliaryOwner() = default;
    // The owner's functor over its seed box with the seed placement of its shown iteration.
    virtual HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const = 0;
    virtual HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const = 0;
    virtual HRESULT GetMortonSeedBox(double (&min)[3], double (&max)[3]) const = 0;
    // The depth of the owner's deepest node in its own grid (-1 when it has only a root).
    virtual int GetDeepestNodeDepth() const = 0;
};

template <typename T>
class ZubPCUpdateAuxiliaryBuilder : public ZubPCOctreeBuilder<T> {
public:
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;

    // `owner` is null when the cloud being updated is not an octree cloud: every build then fails.
    ZubPCUpdateAuxiliaryBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                std::unique_ptr<ZubPCUpdateAuxiliaryOwner> owner);
    ~ZubPCUpdateAuxiliaryBuilder() override;

    HRESULT BuildLOD(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT ComputePointSize(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT PublishResults(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT RefitMorton() override;

    int GetSeedDepth() const { return m_seedDepth; }
    uint64_t GetSeedCode() const { return m_seedCode; }

    // First placement of the owner's seed box in a grid enlarged to hold [bmin, bmax]: the seed
    // cell per axis and its depth. False when no placement of depth 19 or less exists, or when an
    // intermediate value is not a usable number.
    static bool PlaceSeed(const Functor& owner, const T (&bmin)[3], const T (&bmax)[3], uint32_t (&seed)[3],
                          int& depth);
    // Moves (and if needed deepens) the placement until the scan lies inside the grid, then centres
    // the owner's grid among the blocks the scan uses. False when depth 19 is not enough.
    static bool RefineSeedPlacement(const Functor& owner, const T (&bmin)[3], const T (&bmax)[3],
                                    uint32_t (&seed)[3], int& depth);
    // One level deeper: the grid doubles around the same minimum. False when the depth passes 19.
    static bool DeepenSeedPlacement(uint32_t (&seed)[3], int& depth);

private:
    std::unique_ptr<ZubPCUpdateAuxiliaryOwner> m_owner;
    int m_seedDepth = -1;
    uint64_t m_seedCode = 0;
};

extern template class ZubPCUpdateAuxiliaryBuilder<float>;
extern template class ZubPCUpdateAuxiliaryBuilder<double>;

// A float or double auxiliary builder by the coordinate system; null for any other system.
ZubPCIOctreeBuilder* ZubPCCreateUpdateAuxiliaryBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                                       zubpc::CoordinateSystem cs,
                                                       std::unique_ptr<ZubPCUpdateAuxiliaryOwner> owner);
