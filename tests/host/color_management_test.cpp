#include "host/color_management.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr int kRGB8 = 0x40019;  // three bytes R, G, B
const double kUnitWeights[3] = {1.0, 1.0, 1.0};

// The pruning's transform: sRGB colour bytes to L*a*b*.
class SRGBToLab : public ::testing::Test {
protected:
    void SetUp() override {
        JexColorProfile* profile = JexColorProfileFactory::CreateSRGBColorProfile();
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->GetRefCount(), 1u);
        ASSERT_EQ(m_transform.CreateTransformToLAB(profile, kRGB8, 0), S_OK);
        profile->Release();  // the transform does not need it afterwards
    }
    JexColorTransform m_transform;
};

// sRGB (D65) white, black and primaries, adapted to the D50 white of the profile connection space.
TEST_F(SRGBToLab, WhiteBlackAndPrimariesGiveTheirKnownValues) {
    struct Case {
        std::array<unsigned char, 4> rgba;  // the alpha byte is not read
        std::array<double, 3> lab;
    };
    const Case cases[] = {
        {{255, 255, 255, 7}, {100.0, 0.0, 0.0}},
        {{0, 0, 0, 255}, {0.0, 0.0, 0.0}},
        {{255, 0, 0, 0}, {54.29, 80.80, 69.89}},
        {{0, 255, 0, 0}, {87.82, -79.29, 80.99}},
        {{0, 0, 255, 0}, {29.57, 68.30, -112.03}},
        {{128, 128, 128, 0}, {53.59, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        double lab[3] = {-1, -1, -1};
        ASSERT_EQ(m_transform.DoTransform(c.rgba.data(), lab), S_OK);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(lab[k], c.lab[k], 0.02) << int(c.rgba[0]) << " " << int(c.rgba[1]) << " " << int(c.rgba[2]);
    }
}

TEST_F(SRGBToLab, OneTransformServesManyThreadsAlike) {
    const auto colour = [](int v) {
        return std::array<unsigned char, 3>{static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v), 40};
    };
    std::vector<std::array<double, 3>> expected(256);
    for (int v = 0; v < 256; ++v) {
        const auto rgb = colour(v);
        ASSERT_EQ(m_transform.DoTransform(rgb.data(), expected[v].data()), S_OK);
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int v = 0; v < 256; ++v) {
                    const auto rgb = colour(v);
                    double lab[3];
                    if (m_transform.DoTransform(rgb.data(), lab) != S_OK || lab[0] != expected[v][0] ||
                        lab[1] != expected[v][1] || lab[2] != expected[v][2])
                        ++mismatches[t];
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ColorTransform, RefusesMissingProfilesFormatsAndPointers) {
    JexColorTransform transform;
    EXPECT_FALSE(transform.IsReady());
    const unsigned char rgb[3] = {1, 2, 3};
    double lab[3];
    EXPECT_EQ(transform.DoTransform(rgb, lab), E_HANDLE);
    EXPECT_EQ(transform.CreateTransformToLAB(nullptr, kRGB8, 0), E_POINTER);
    JexColorProfile* profile = JexColorProfileFactory::CreateSRGBColorProfile();
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(transform.CreateTransformToLAB(profile, kRGB8, 0), S_OK);
    EXPECT_TRUE(transform.IsReady());
    EXPECT_EQ(transform.DoTransform(nullptr, lab), E_POINTER);
    EXPECT_EQ(transform.DoTransform(rgb, nullptr), E_POINTER);
    // A CMYK layout (colour space 6, four bytes) does not suit an RGB profile; the transform empties.
    EXPECT_EQ(transform.CreateTransformToLAB(profile, (6 << 16) | (4 << 3) | 1, 0), E_FAIL);
    EXPECT_FALSE(transform.IsReady());
    EXPECT_EQ(transform.DoTransform(rgb, lab), E_HANDLE);
    profile->Release();
}

// CIEDE2000 reference pairs (Sharma, Wu and Dalal, Color Research and Application 30(1), 2005).
TEST(ColorDifference, CIEDE2000MatchesThePublishedPairs) {
    struct Pair {
        double lab1[3], lab2[3], deltaE;
    };
    const Pair pairs[] = {
        {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
        {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
        {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
        {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
        {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
        {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
        {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
        {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
        {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
        {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
        {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
        {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
        {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
        {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
        {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
        {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
        {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
        {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    for (const auto& p : pairs) {
        for (const bool swapped : {false, true}) {
            double d = -1;
            ASSERT_EQ(JexColorTransform::ComputeDeltaE(swapped ? p.lab2 : p.lab1, swapped ? p.lab1 : p.lab2,
                                                       DELTA_E_CIE2000, d, 3.0, kUnitWeights),
                      S_OK);
            EXPECT_NEAR(d, p.deltaE, 5e-5) << p.lab1[0] << " " << p.lab1[1] << " " << p.lab1[2];
        }
    }
    // The pruning's call: method 4, parameter 3.0, unit weights; equal colours differ by 0.
    const double grey[3] = {53.59, 0.0, 0.0};
    double d = -1;
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(grey, grey, static_cast<DELTA_E_METHOD>(4), d, 3.0, kUnitWeights), S_OK);
    EXPECT_EQ(d, 0.0);
    // The lightness weight divides the lightness term: with kL = 2 a pure lightness step halves.
    const double lighter[3] = {63.59, 0.0, 0.0};
    const double heavyL[3] = {2.0, 1.0, 1.0};
    double unit = 0, weighted = 0;
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(grey, lighter, DELTA_E_CIE2000, unit, 3.0, kUnitWeights), S_OK);
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(grey, lighter, DELTA_E_CIE2000, weighted, 3.0, heavyL), S_OK);
    EXPECT_NEAR(weighted, unit / 2, 1e-12);
}

TEST(ColorDifference, OtherMethodsAndRefusals) {
    const double a[3] = {50, 10, -10}, b[3] = {53, 6, -10};
    double d = -1;
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(a, b, DELTA_E_CIE76, d, 0.0, nullptr), S_OK);
    EXPECT_DOUBLE_EQ(d, 5.0);
    for (const DELTA_E_METHOD m : {DELTA_E_CIE94, DELTA_E_BFD, DELTA_E_CMC}) {
        double same = -1, other = -1;
        ASSERT_EQ(JexColorTransform::ComputeDeltaE(a, a, m, same, 2.0, nullptr), S_OK);
        ASSERT_EQ(JexColorTransform::ComputeDeltaE(a, b, m, other, 2.0, nullptr), S_OK);
        EXPECT_NEAR(same, 0.0, 1e-12) << m;
        EXPECT_GT(other, 0.0) << m;
    }
    // CMC(l:c): a larger l makes a lightness step count less.
    const double c[3] = {60, 10, -10};
    double l1 = 0, l2 = 0;
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(a, c, DELTA_E_CMC, l1, 1.0, nullptr), S_OK);
    ASSERT_EQ(JexColorTransform::ComputeDeltaE(a, c, DELTA_E_CMC, l2, 2.0, nullptr), S_OK);
    EXPECT_NEAR(l2, l1 / 2, 1e-9);
    EXPECT_EQ(JexColorTransform::ComputeDeltaE(a, b, DELTA_E_CIE2000, d, 3.0, nullptr), E_POINTER);
    EXPECT_EQ(JexColorTransform::ComputeDeltaE(nullptr, b, DELTA_E_CIE76, d, 3.0, kUnitWeights), E_POINTER);
    for (const int unknown : {5, -1})
        EXPECT_EQ(JexColorTransform::ComputeDeltaE(a, b, static_cast<DELTA_E_METHOD>(unknown), d, 3.0, kUnitWeights),
                  E_INVALIDARG);
}

}  // namespace
