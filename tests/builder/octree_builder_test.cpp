/*
 * Drives the octree builder's point intake through a temporary directory, checking both what the
 * builder reports and what reaches disk. The fixture registers a 16-byte record layout, opens a
 * repository on that directory and hands both to each builder, so they must outlive it. Tests pack
 * points into raw records, append them with or without a flush, then look at counts, bounds and
 * the size of the "T_RAWDATA" file. The casts to the float or double builder give access to
 * getters that the tests do not reach through the interface pointer.
 */
#include "builder/octree_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace {

// Records of [float position, u32 colour]: 16 bytes each.
std::vector<char> Records(const std::vector<std::array<float, 3>>& points) {
    std::vector<char> out(points.size() * 16);
    for (size_t i = 0; i < points.size(); ++i) {
        std::memcpy(out.data() + i * 16, points[i].data(), 12);
        // The low bits carry the record's index, so records with equal positions still differ. The
        // index stays clear of the top byte only below 16,777,216 points.
        const uint32_t colour = 0xFF000000u | static_cast<uint32_t>(i);
        std::memcpy(out.data() + i * 16 + 12, &colour, 4);
    }
    return out;
}

class OctreeBuilderIntake : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered in the order in which Records packs the fields: 12 bytes of position, then 4
        // of colour. A failed assertion here keeps the test body from running.
        ASSERT_EQ(layout.RegisterMetaData("DEF_POSITION", 12), S_OK);
        ASSERT_EQ(layout.RegisterMetaData("DEF_COLOR", 4), S_OK);
        repository = std::make_unique<ZubPCLocalDataRepository>(JexUnicodeString(dir.path().string()), false);
    }
    std::unique_ptr<ZubPCIOctreeBuilder> Make() {
        return std::unique_ptr<ZubPCIOctreeBuilder>(
            ZubPCIOctreeBuilder::Create(&layout, repository.get(), 20, zubpc::SINGLE_PRECISION));
    }
    // Returns all ones when no such file is found, which keeps a missing stream distinct from an
    // empty one of size 0. The error code lets the search start on an unreadable directory without
    // throwing.
    uint64_t RawSize() {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path(), ec))
            if (e.path().filename() == "T_RAWDATA") return std::filesystem::file_size(e.path());
        return ~uint64_t{0};
    }
    // Members are destroyed in reverse order, so the repository goes before the layout and the
    // directory it was opened on.
    zubtest::TempDir dir;
    ZubPCMetaDataInfo layout;
    std::unique_ptr<ZubPCIDataRepository> repository;
};

TEST_F(OctreeBuilderIntake, FactoryChoosesByKindAndPrecision) {
    struct Case {
        uint16_t kind;
        uint32_t cs;
        bool made;
    };
    // Only kind 20 with precision 0 or 1 yields a builder; a neighbouring kind or precision 2 must
    // give null.
    const Case cases[] = {{20, 0, true}, {20, 1, true}, {19, 0, false}, {21, 1, false}, {20, 2, false}};
    for (const auto& c : cases) {
        std::unique_ptr<ZubPCIOctreeBuilder> b(
            ZubPCIOctreeBuilder::Create(&layout, repository.get(), c.kind, static_cast<zubpc::CoordinateSystem>(c.cs)));
        EXPECT_EQ(b != nullptr, c.made) << c.kind << " " << c.cs;
    }
    std::unique_ptr<ZubPCIOctreeBuilder> d(ZubPCIOctreeBuilder::Create(&layout, repository.get(), 20, zubpc::DOUBLE_PRECISION));
    EXPECT_NE(dynamic_cast<ZubPCOctreeBuilder<double>*>(d.get()), nullptr);
}

TEST_F(OctreeBuilderIntake, BuffersUntilFlushAndCountsWholeRecords) {
    auto builder = Make();
    auto* b = static_cast<ZubPCOctreeBuilder<float>*>(builder.get());
    // Three records make 48 bytes; less 5 that is 43, or two whole records and 11 bytes over,
    // which cut the third inside its z value.
    auto records = Records({{1, 2, 3}, {-4, 5, 6}, {7, -8, 9}});
    // A trailing partial record goes to the stream but is not counted.
    ASSERT_EQ(b->Append(records.data(), records.size() - 5, false), S_OK);
    EXPECT_EQ(b->GetPointCount(), 2u);
    EXPECT_EQ(RawSize(), ~uint64_t{0});  // nothing written before a flush of a small batch
    EXPECT_EQ(b->Append(nullptr, 0, false), S_OK);
    EXPECT_EQ(RawSize(), ~uint64_t{0});
    ASSERT_EQ(b->Append(nullptr, 0, true), S_OK);
    EXPECT_EQ(b->GetBufferedBytes(), 0u);
    EXPECT_NE(RawSize(), ~uint64_t{0});  // the stream exists from the first write-out
    // All three bounds come from the second record; the cut third one must not raise the z maximum
    // to 9.
    EXPECT_DOUBLE_EQ(b->GetBoxMin()[0], -4);
    EXPECT_DOUBLE_EQ(b->GetBoxMax()[1], 5);
    EXPECT_DOUBLE_EQ(b->GetBoxMax()[2], 6);
}

TEST_F(OctreeBuilderIntake, WritesOutPastOneMebibyteAndRemovesItsStreams) {
    {
        auto builder = Make();
        std::vector<std::array<float, 3>> pts(70000, {1, 1, 1});
        auto records = Records(pts);  // 1.12 MB
        ASSERT_EQ(builder->Append(records.data(), records.size(), false), S_OK);
        EXPECT_EQ(RawSize(), ~uint64_t{0});
        ASSERT_EQ(builder->Append(records.data(), 16, false), S_OK);  // the full buffer goes out first
        // Only the first batch of 1,120,000 bytes is on disk; the 16 bytes that triggered the
        // write are still buffered.
        EXPECT_EQ(RawSize(), records.size());
    }
    EXPECT_EQ(RawSize(), ~uint64_t{0});  // the destroyed builder removed "T_RAWDATA"
    auto unused = Make();
    unused.reset();  // no stream yet: removal of the four names must not fail
}

TEST_F(OctreeBuilderIntake, DropsNonFiniteRecordsAndKeepsTheBoxFinite) {
    auto builder = Make();
    auto* b = static_cast<ZubPCOctreeBuilder<float>*>(builder.get());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // One bad coordinate discards the whole record. The last point is valid, so the maximum of 3
    // shows that intake continues after dropped records.
    auto records = Records({{1, 1, 1}, {nan, 0, 0}, {2, inf, 2}, {3, 3, 3}});
    ASSERT_EQ(b->Append(records.data(), records.size(), true), S_OK);
    EXPECT_EQ(b->GetPointCount(), 2u);
    EXPECT_EQ(b->GetDroppedNonFinite(), 2u);
    EXPECT_EQ(b->GetBufferedBytes(), 0u);
    EXPECT_DOUBLE_EQ(b->GetBoxMax()[0], 3);
    ASSERT_EQ(b->RefitMorton(), S_OK);
    EXPECT_TRUE(std::isfinite(b->GetGridMax()[0]));
    EXPECT_LE(b->GetGridMin()[0], 1.0);
}

// The box keeps the first of equal extremes, whether a batch is checked on one thread or many:
// +0 and -0 are equal, and which one comes first decides the sign of the box's bound.
TEST_F(OctreeBuilderIntake, TheBoxKeepsTheFirstOfEqualExtremesInBatchesOfAnySize) {
    // For 10 points the zeros sit at indices 3 and 6, for 50000 at 16666 and 33333.
    for (const size_t n : {size_t{10}, size_t{50000}}) {
        for (const float first : {0.0f, -0.0f}) {
            std::vector<std::array<float, 3>> points(n, {1, 1, 1});
            points[n / 3] = {first, 1, 1};
            points[2 * n / 3] = {-first, 1, 1};
            auto builder = Make();
            auto* b = static_cast<ZubPCOctreeBuilder<float>*>(builder.get());
            auto records = Records(points);
            ASSERT_EQ(b->Append(records.data(), records.size(), false), S_OK);
            EXPECT_EQ(b->GetBoxMin()[0], 0.0);
            // Comparison treats both zeros as equal, so only the sign bit tells which one was
            // kept.
            EXPECT_EQ(std::signbit(b->GetBoxMin()[0]), std::signbit(first)) << n;
        }
    }
}

TEST_F(OctreeBuilderIntake, WithoutRepositoryTheFlushFails) {
    // Creation works without a repository; the error appears only once the flush has to write.
    std::unique_ptr<ZubPCIOctreeBuilder> b(ZubPCIOctreeBuilder::Create(&layout, nullptr, 20, zubpc::SINGLE_PRECISION));
    auto records = Records({{1, 2, 3}});
    EXPECT_EQ(b->Append(records.data(), records.size(), true), ZUBPCBUILDER_E_NO_REPOSITORY);
    EXPECT_EQ(static_cast<ZubPCOctreeBuilder<float>*>(b.get())->GetBufferedBytes(), 16u);  // kept, counted
}

}  // namespace
