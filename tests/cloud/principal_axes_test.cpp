// The principal frame of moment sums, and the sums it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builder/point_moments.h"
#include "cloud/principal_axes.h"
#include "host/hresult.h"

namespace {

TEST(PrincipalAxes, SumsWithoutAUsableCovarianceAreRefused) {
    ZubPCPointMoments spread;
    for (double x : {0.0, 1.0, 2.0, 3.0})
        for (double y : {0.0, 0.5})
            for (double z : {0.0, 0.1}) spread.Add(x, y, z);
    ZubPCPointMoments none, infinite = spread, notANumber = spread;
    infinite.sumSquares[1] = std::numeric_limits<double>::infinity();
    notANumber.sum[2] = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        const ZubPCPointMoments& moments;
        HRESULT expected;
    } cases[] = {
        {"no point", none, E_ABORT},
        {"a sum that is infinite", infinite, E_ABORT},
        {"a sum that is not a number", notANumber, E_ABORT},
        {"points spread along x, then y, then z", spread, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JexMathVector untouched(7, 8, 9);
        JexMathVector axes[3] = {untouched, untouched, untouched};
        EXPECT_EQ(zubpc::ComputePrincipalAxes(c.moments, axes), c.expected);
        if (FAILED(c.expected)) {
            for (const JexMathVector& a : axes) EXPECT_EQ(a, untouched);
            continue;
        }
        // From the least spread on: z, y, x, as a right-handed frame.
        EXPECT_NEAR(std::fabs(axes[0].z), 1.0, 1e-12);
        EXPECT_NEAR(std::fabs(axes[1].y), 1.0, 1e-12);
        EXPECT_NEAR(std::fabs(axes[2].x), 1.0, 1e-12);
        EXPECT_NEAR(axes[0].Cross(axes[1]).Dot(axes[2]), 1.0, 1e-12);
    }
}

}  // namespace
