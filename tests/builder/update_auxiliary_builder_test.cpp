// Placement of an update's new scan in the grid of the cloud being updated.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "builder/update_auxiliary_builder.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"

namespace {

using Builder = ZubPCUpdateAuxiliaryBuilder<double>;
using Functor = morton::MortonFunctorWithSeed<uint64_t, double>;

// An owner whose grid is the unit cube at the root, with a deepest node of a given depth.
class UnitCubeOwner : public ZubPCUpdateAuxiliaryOwner {
public:
    explicit UnitCubeOwner(int deepest) : m_deepest(deepest) {}
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override {
        out = morton::MortonFunctorWithSeed<uint64_t, float>(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetMortonFunctor(Functor& out) const override {
        out = Functor(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetMortonSeedBox(double (&min)[3], double (&max)[3]) const override {
        for (int a = 0; a < 3; ++a) {
            min[a] = 0;
            max[a] = 1;
        }
        return S_OK;
    }
    int GetDeepestNodeDepth() const override { return m_deepest; }

private:
    int m_deepest;
};

struct PlacementCase {
    const char* name;
    double bmin[3];
    double bmax[3];
    bool placed;
    int depth;
    uint32_t seed[3];
};

TEST(UpdateSeedPlacement, TheScanLiesInTheOwnersGrid) {
    const Functor owner(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
    const PlacementCase cases[] = {
        {"inside", {0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}, true, -1, {0, 0, 0}},
        // The owner's own points on its box's faces lie in its last cells: no larger grid.
        {"touching the high faces", {0.2, 0.2, 0.2}, {1.0, 1.0, 1.0}, true, -1, {0, 0, 0}},
        // The grid doubles; the owner's grid stays block 0 of two in x.
        {"just beyond the high x face", {0.5, 0.2, 0.2}, {1.1, 0.8, 0.8}, true, 0, {0, 0, 0}},
        // The grid's minimum moves down by one owner extent: the owner's grid is block 1 in x.
        {"below the low x face", {-0.5, 0.2, 0.2}, {0.5, 0.8, 0.8}, true, 0, {0x80000, 0, 0}},
        {"2^21 times larger", {0, 0, 0}, {2097152.0, 1, 1}, false, 0, {0, 0, 0}},
        {"not a number", {0, 0, 0}, {std::nan(""), 1, 1}, false, 0, {0, 0, 0}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seed[3] = {99, 99, 99};
        int depth = 99;
        const bool placed = Builder::PlaceSeed(owner, c.bmin, c.bmax, seed, depth) &&
                            Builder::RefineSeedPlacement(owner, c.bmin, c.bmax, seed, depth);
        ASSERT_EQ(placed, c.placed);
        if (!placed) continue;
        EXPECT_EQ(depth, c.depth);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(seed[a], c.seed[a]) << "axis " << a;
        // Every corner of the scan quantises inside the new grid, and the owner's cells map onto
        // the new grid's by the placement.
        const Functor placed_(0, 1, 0, 1, 0, 1, morton::Encode(seed[0], seed[1], seed[2]), static_cast<uint32_t>(depth));
        const int n = depth + 1;
        for (double x : {c.bmin[0], c.bmax[0] * 0.999999})
            for (double y : {c.bmin[1], c.bmax[1] * 0.999999}) {
                double lo[3], hi[3];
                placed_.GetCellBoundingBox(0, 0xFFFFFFFFu, lo, hi);
                EXPECT_LE(lo[0], x);
                EXPECT_GT(hi[0], x);
                EXPECT_LE(lo[1], y);
                EXPECT_GT(hi[1], y);
            }
        const double p[3] = {0.3, 0.6, 0.7};
        uint32_t o[3], m[3];
        morton::Decode(owner(p), &o[0], &o[1], &o[2]);
        morton::Decode(placed_(p), &m[0], &m[1], &m[2]);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(m[a], (o[a] >> n) + (seed[a] & ~((0x100000u >> n) - 1))) << "axis " << a;
    }
}

TEST(UpdateSeedPlacement, DeepeningStopsAtTheDeepestDepth) {
    uint32_t seed[3] = {8, 8, 8};
    int depth = 18;
    EXPECT_TRUE(Builder::DeepenSeedPlacement(seed, depth));
    EXPECT_EQ(depth, 19);
    EXPECT_EQ(seed[0], 4u);
    EXPECT_FALSE(Builder::DeepenSeedPlacement(seed, depth));
    // An owner whose seed box is one cell of its grid [0, 2^20]: a scan beyond that grid would
    // need depth 20, and is refused before any refinement.
    const Functor deepOwner(0, 1, 0, 1, 0, 1, 0, 19);
    const double bmin[3] = {0, 0, 0}, bmax[3] = {1572864.0, 0.5, 0.5};
    EXPECT_FALSE(Builder::PlaceSeed(deepOwner, bmin, bmax, seed, depth));
    const double inside[3] = {1048000.0, 0.5, 0.5};
    EXPECT_TRUE(Builder::PlaceSeed(deepOwner, bmin, inside, seed, depth));
    EXPECT_EQ(depth, 19);
}

// Builds the auxiliary's frame for a scan of two points against an owner of a given deepest node.
HRESULT RefitAgainst(int deepest, const double (&a)[3], const double (&b)[3], Builder*& keep,
                     std::unique_ptr<Builder>& holder, ZubPCMetaDataInfo& layout) {
    layout.RegisterMetaData("DEF_POSITION", 24);
    layout.RegisterMetaData("DEF_COLOR", 4);
    holder = std::make_unique<Builder>(&layout, nullptr, std::make_unique<UnitCubeOwner>(deepest));
    std::vector<char> records(2 * 28, 0);
    std::memcpy(records.data() + layout.GetPositionOffset(), a, 24);
    std::memcpy(records.data() + 28 + layout.GetPositionOffset(), b, 24);
    EXPECT_EQ(holder->Append(records.data(), records.size(), false), S_OK);
    keep = holder.get();
    return holder->RefitMorton();
}

TEST(UpdateSeedPlacement, RefitRefusesToPushTheOwnersNodesPastOneCell) {
    struct Case {
        const char* name;
        int deepest;
        double a[3], b[3];
        HRESULT expected;
    } cases[] = {
        {"inside, deepest 19", 19, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, S_OK},
        {"beyond a face, deepest 18", 18, {0.1, 0.1, 0.1}, {1.2, 0.9, 0.9}, S_OK},
        {"beyond a face, deepest 19", 19, {0.1, 0.1, 0.1}, {1.2, 0.9, 0.9}, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZubPCMetaDataInfo layout;
        std::unique_ptr<Builder> holder;
        Builder* builder = nullptr;
        EXPECT_EQ(RefitAgainst(c.deepest, c.a, c.b, builder, holder, layout), c.expected);
        if (c.expected != S_OK) continue;
        // The grid box is the owner's seed box; the root spans the whole new grid.
        EXPECT_EQ(builder->GetGridMin()[0], 0.0);
        EXPECT_EQ(builder->GetGridMax()[0], 1.0);
        EXPECT_LE(builder->GetBoxMin()[0], c.a[0]);
        EXPECT_GE(builder->GetBoxMax()[0], c.b[0]);
    }
}

TEST(UpdateSeedPlacement, WithoutAnOwnerTheRefitFails) {
    ZubPCMetaDataInfo layout;
    layout.RegisterMetaData("DEF_POSITION", 24);
    Builder builder(&layout, nullptr, nullptr);
    EXPECT_EQ(builder.RefitMorton(), E_FAIL);
}

}  // namespace
