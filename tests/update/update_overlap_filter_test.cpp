// The overlap filter: erosion, dilation and boundary on small hand-set neighbourhoods, the methods
// that keep only the boundary pass, the refusals, and on a cloud of many nodes the same bits with
// one thread and with all as a filter over the whole scan at once gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/update_records.h"
#include "host/environment.h"
#include "update/update_overlap.h"
#include "update/update_overlap_filter.h"
#include "update_test_support.h"

namespace {

using updtest::BuiltCloud;
using Position = updtest::Position<float>;
using Bytes = std::map<Position, uint8_t>;

// Search radii of the three passes, in the order they run. A distance of 0 switches its pass off.
struct Distances {
    double erosion, dilation, boundary;
};

// The defaults, method 0 and scan type 1, are the combination in which all three passes can run.
// The resolution only has to be a positive number here; Refusals replaces it.
zubpc::UpdateConfig FilterConfig(const Distances& d, uint32_t method = 0, uint32_t scanType = 1) {
    zubpc::UpdateConfig config(method, scanType);
    config.SetResolutionDistance(0.5);
    config.SetFiltErosionDistance(d.erosion);
    config.SetFiltDilationDistance(d.dilation);
    config.SetFiltBoundaryDistance(d.boundary);
    return config;
}

// A scan of the given points with their classification bytes.
template <typename T>
struct ClassifiedScanOf {
    using Points = std::map<updtest::Position<T>, uint8_t>;
    // Builds the cloud from the map's keys, then writes each point's byte by looking its position
    // up again. The lookup throws on an unknown key, so positions must come back from the cloud
    // bit for bit.
    explicit ClassifiedScanOf(const Points& bytes, uint32_t leafPoints = 400) : built(PointsOf(bytes), leafPoints) {
        EXPECT_TRUE(built.Ready());
        updtest::WriteOverlap<T>(built.impl(), [&](const updtest::Position<T>& p) { return bytes.at(p); });
    }
    // Static because it runs in the initialiser list, before the cloud member exists.
    static std::vector<updtest::Position<T>> PointsOf(const Points& bytes) {
        std::vector<updtest::Position<T>> points;
        for (const auto& entry : bytes) points.push_back(entry.first);
        return points;
    }
    BuiltCloud<T> built;
};
using ClassifiedScan = ClassifiedScanOf<float>;

// A, B and C are 0.5 apart, so a radius of 0.6 reaches the next point but not the one after it.
// Near lies 0.3 from both A and Further, so 0.4 joins neighbours but not A and Further.
constexpr Position A{0.0f, 0.0f, 0.0f}, B{0.5f, 0.0f, 0.0f}, C{1.0f, 0.0f, 0.0f}, Near{0.3f, 0.0f, 0.0f},
    Further{0.6f, 0.0f, 0.0f}, Far{10.0f, 0.0f, 0.0f};

template <typename T>
class FilterTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FilterTyped, Precisions);

template <typename T>
std::map<updtest::Position<T>, uint8_t> As(const Bytes& bytes) {
    std::map<updtest::Position<T>, uint8_t> out;
    // Widening a float to double is exact, so the converted keys still match the positions read
    // back from a double cloud.
    for (const auto& [p, b] : bytes) out[{T(p[0]), T(p[1]), T(p[2])}] = b;
    return out;
}

TYPED_TEST(FilterTyped, PassesOnSmallNeighbourhoods) {
    using T = TypeParam;
    // Bit 1 marks an unmatched point, 2 one far in height, 4 an eroded, 8 a dilated and 0x80 a
    // boundary point. In the first case A goes from 1 to 5, which leaves nothing unmatched for the
    // later passes, so B stays 0. In the case of the dilated point on the border, B gets 8 from A
    // and then 0x80 because C is kept, while A has only the excluded B in reach and stays 1.
    const struct {
        const char* what;
        Bytes before;
        Distances distances;
        Bytes after;
    } cases[] = {
        {"an unmatched point next to a matched one is eroded", {{A, 1}, {B, 0}}, {0.6, 0.6, 0.6}, {{A, 5}, {B, 0}}},
        {"points far in height that lie together stay unmatched",
         {{A, 3}, {Near, 3}, {Further, 0}}, {0.4, 0, 0}, {{A, 3}, {Near, 3}, {Further, 0}}},
        {"a lone far point next to a matched one is eroded", {{A, 3}, {B, 0}}, {0.6, 0, 0}, {{A, 7}, {B, 0}}},
        {"dilation reaches one step and does not spread", {{A, 1}, {B, 0}, {C, 0}}, {0, 0.6, 0},
         {{A, 1}, {B, 8}, {C, 0}}},
        {"an isolated excluded point is a boundary point", {{A, 1}, {Far, 0}}, {0, 0, 0.5}, {{A, 0x81}, {Far, 0}}},
        {"an excluded point next to a kept one is a boundary point", {{A, 1}, {Near, 0}}, {0, 0, 0.5},
         {{A, 0x81}, {Near, 0}}},
        {"excluded points among excluded ones are not", {{A, 1}, {Near, 1}}, {0, 0, 0.5}, {{A, 1}, {Near, 1}}},
        {"a dilated point on the border", {{A, 1}, {B, 0}, {C, 0}}, {0, 0.6, 0.6}, {{A, 1}, {B, 0x88}, {C, 0}}},
        {"no distance, no pass", {{A, 1}, {Near, 0}}, {0, 0, 0}, {{A, 1}, {Near, 0}}},
    };
    for (const auto& c : cases) {
        ClassifiedScanOf<T> scan(As<T>(c.before));
        // Not const, because the filter may write changed distances back into it.
        zubpc::UpdateConfig config = FilterConfig(c.distances);
        EXPECT_TRUE(SUCCEEDED(zubpc::FilterUpdateOverlap(scan.built.impl(), config, nullptr))) << c.what;
        EXPECT_EQ(updtest::ReadOverlap<T>(scan.built.impl()), As<T>(c.after)) << c.what;
    }
}

// Methods 1 and 2 keep only the boundary pass and store zero erosion and dilation distances.
TEST(FilterUpdateOverlap, HeightAndUniformMethodsMarkOnlyTheBoundary) {
    for (uint32_t method : {1u, 2u}) {
        ClassifiedScan scan({{A, 1}, {B, 0}, {C, 0}});
        zubpc::UpdateConfig config = FilterConfig({0.6, 0.6, 0.6}, method);
        EXPECT_TRUE(SUCCEEDED(zubpc::FilterUpdateOverlap(scan.built.impl(), config, nullptr)));
        // Under method 0 the same distances would erode A to 5. Here A stays excluded, and its
        // kept neighbour B makes it a boundary point: 1 | 0x80 = 0x81.
        EXPECT_EQ(updtest::ReadOverlap<float>(scan.built.impl()), (Bytes{{A, 0x81}, {B, 0}, {C, 0}})) << method;
        EXPECT_EQ(config.GetFiltErosionDistance(), 0.0);
        EXPECT_EQ(config.GetFiltDilationDistance(), 0.0);
        EXPECT_EQ(config.GetFiltBoundaryDistance(), 0.6);
    }
}

TEST(FilterUpdateOverlap, Refusals) {
    const Bytes before{{A, 1}, {B, 0}};
    // S_FALSE is a success code: for scan types 2 and 3 there is nothing to filter. The other
    // cases are real errors.
    const struct {
        const char* what;
        uint32_t method, scanType;
        double resolution;
        HRESULT answer;
    } cases[] = {
        {"scan type 2", 0, 2, 0.5, S_FALSE},
        {"scan type 3", 1, 3, 0.5, S_FALSE},
        {"scan type 0", 0, 0, 0.5, ZUBPCUPDATER_E_INVALID_UPDATE_CONFIG},
        {"method 3", 3, 1, 0.5, ZUBPCUPDATER_E_INVALID_UPDATE_CONFIG},
        {"no resolution", 0, 1, 0.0, ZUBPCUPDATER_E_BAD_RESOLUTION},
        {"a resolution that is no number", 0, 1, std::nan(""), ZUBPCUPDATER_E_BAD_RESOLUTION},
    };
    // One scan serves all cases, since each must leave the bytes as they were.
    ClassifiedScan scan(before);
    for (const auto& c : cases) {
        zubpc::UpdateConfig config = FilterConfig({0.6, 0.6, 0.6}, c.method, c.scanType);
        config.SetResolutionDistance(c.resolution);
        EXPECT_EQ(zubpc::FilterUpdateOverlap(scan.built.impl(), config, nullptr), c.answer) << c.what;
        EXPECT_EQ(updtest::ReadOverlap<float>(scan.built.impl()), before) << c.what;
    }
}

// The filter over all points at once, in plain loops: every pass reads only bits of earlier passes,
// so the order of the points does not matter.
Bytes FilterAtOnce(const Bytes& classified, const Distances& d) {
    std::vector<Position> points;
    std::vector<uint8_t> bytes;
    for (const auto& [p, b] : classified) {
        points.push_back(p);
        bytes.push_back(b);
    }
    // Distance in the plane only; height is ignored. The comparison is strict, so a radius of 0
    // finds no neighbour, not even the point itself. The boundary distance must therefore be
    // positive in this function, or every excluded point would count as alone.
    const auto within = [&](size_t i, size_t j, double distance) {
        const auto r = static_cast<float>(distance);
        const float dx = points[i][0] - points[j][0], dy = points[i][1] - points[j][1];
        return dy * dy + dx * dx < r * r;
    };
    const size_t n = points.size();
    std::vector<uint8_t> eroded = bytes;
    for (size_t i = 0; i < n; ++i) {
        if (!(bytes[i] & 1)) continue;
        // An unmatched point is eroded if a matched point is in reach, unless it is far in height
        // and has another such point beside it. So a 3 next to a 0 becomes 7, but stays 3 if a
        // second 3 is in reach.
        bool togetherFar = false, nextToMatched = false;
        for (size_t j = 0; j < n; ++j) {
            if (!within(i, j, d.erosion)) continue;
            togetherFar |= j != i && (bytes[i] & 2) && (bytes[j] & 2);
            nextToMatched |= !(bytes[j] & 1);
        }
        if (!togetherFar && nextToMatched) eroded[i] |= 4;
    }
    // True for 1 and 3, false for 5 and 7: an eroded point counts as matched from here on.
    const auto unmatched = [](uint8_t b) { return (b & 1) && !(b & 4); };
    std::vector<uint8_t> dilated = eroded;
    for (size_t i = 0; i < n; ++i) {
        // Eroded points are not skipped, so one near a point still unmatched gets both bits, for
        // example 5 | 8 = 13. Bit 8 does not make a point unmatched, so dilation goes one step
        // only.
        if (unmatched(eroded[i])) continue;
        for (size_t j = 0; j < n; ++j)
            if (within(i, j, d.dilation) && unmatched(eroded[j])) dilated[i] |= 8;
    }
    std::vector<uint8_t> marked = dilated;
    for (size_t i = 0; i < n; ++i) {
        if (!zubpc::UpdOverlapIsExcl(dilated[i])) continue;
        // Any neighbour in reach ends alone, and only a kept one sets border. An excluded point
        // with nothing but excluded neighbours is thus left unmarked.
        bool alone = true, border = false;
        for (size_t j = 0; j < n; ++j) {
            if (j == i || !within(i, j, d.boundary)) continue;
            alone = false;
            border |= !zubpc::UpdOverlapIsExcl(dilated[j]);
        }
        if (alone || border) marked[i] |= 0x80;
    }
    Bytes out;
    for (size_t i = 0; i < n; ++i) out[points[i]] = marked[i];
    return out;
}

// A scan of many small nodes whose neighbourhoods cross node borders everywhere; the same with a
// sparse layer high above part of it, whose large nodes span many small ones below (in reach only
// along their points); and a scan of one node large enough that its points are filtered in chunks
// on several threads.
TEST(FilterUpdateOverlap, TheSameBitsWithOneThreadAndWithAllAsOverTheWholeScan) {
    // The layers near the ground have about the same density: 3000 points on 25 x 25 and 9000 on
    // 43 x 43 both give nearly 5 per unit of area, so a radius of 0.65 finds about 6 neighbours.
    const struct {
        const char* what;
        size_t points;
        size_t highPoints;  // of them, in the layer high above
        float side;
        uint32_t leafPoints;
    } layouts[] = {
        {"many small nodes", 3000, 0, 25.0f, 40},
        {"a sparse layer above small nodes", 3300, 300, 25.0f, 40},
        {"one large node", 9000, 0, 43.0f, 10000},
    };
    for (const auto& layout : layouts) {
        // A fixed seed, so a failure can be repeated with the same points.
        std::mt19937 random(5);
        std::uniform_real_distribution<float> xy(0.0f, layout.side), z(-1.0f, 1.0f), pick(0.0f, 1.0f);
        std::uniform_real_distribution<float> highXY(0.2f * layout.side, 0.6f * layout.side), highZ(20.0f, 24.0f);
        Bytes classified;
        // Counts the map's entries rather than the rounds, so a position drawn twice does not
        // leave the scan short.
        while (classified.size() < layout.points) {
            const bool high = classified.size() < layout.highPoints;
            const Position p = high ? Position{highXY(random), highXY(random), highZ(random)}
                                    : Position{xy(random), xy(random), z(random)};
            // Unmatched regions with scattered marks on both sides of their borders.
            const bool region = std::sin(p[0] * 0.5f) * std::cos(p[1] * 0.4f) > 0.2f;
            // About 16 percent of the points ignore their region: below 0.08 the byte becomes 0,
            // up to 0.12 it is 1 and up to 0.16 it is 3. These strays give erosion and dilation
            // work away from the region borders.
            const float noise = pick(random);
            uint8_t byte = region ? (p[0] > layout.side / 2 ? 3 : 1) : 0;
            if (noise < 0.08f) byte = 0;
            else if (noise < 0.16f) byte = noise < 0.12f ? 1 : 3;
            classified[p] = byte;
        }
        const Distances distances{0.65, 1.0, 0.65};
        const Bytes expected = FilterAtOnce(classified, distances);
        std::set<uint8_t> kinds;
        for (const auto& entry : expected) kinds.insert(entry.second);
        // Guards the comparison itself: with few kinds of byte, a filter that skipped a pass could
        // still agree with the expected result.
        EXPECT_GE(kinds.size(), 6u) << layout.what << ": the fixture should set every kind of bit";
        for (uint32_t threads : {1u, JexThreads::GetProcessorsNumber()}) {
            // A new scan for each thread count, because the filter changes the bytes it reads.
            ClassifiedScan scan(classified, layout.leafPoints);
            ZubPCUpdOverlapFilter<float> filter;
            filter.SetThreadLimit(threads);
            ASSERT_TRUE(SUCCEEDED(filter.Run(scan.built.impl(), FilterConfig(distances), nullptr)))
                << layout.what << ", " << threads;
            const Bytes filtered = updtest::ReadOverlap<float>(scan.built.impl());
            // Checked before the lookups below, so that lost or merged points end the test here.
            ASSERT_EQ(filtered.size(), expected.size()) << layout.what;
            size_t differences = 0;
            // Differences are counted to the end, but only the first ten are printed: the counter
            // rises only when a byte differs, and its old value is compared with 10.
            for (const auto& [p, byte] : expected)
                if (filtered.at(p) != byte && differences++ < 10)
                    ADD_FAILURE() << layout.what << ", " << threads << " threads: " << int(filtered.at(p))
                                  << " instead of " << int(byte) << " at " << p[0] << " " << p[1];
            EXPECT_EQ(differences, 0u) << layout.what << ", " << threads << " threads";
        }
    }
}

}  // namespace
