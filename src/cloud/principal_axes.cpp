#include "cloud/principal_axes.h"

#include "builder/point_moments.h"
#include "host/math_matrix.h"

HRESULT zubpc::ComputePrincipalAxes(const ZubPCPointMoments& moments, JexMathVector (&axes)[3]) {
    // Without points the means are undefined: refused here rather than left to a NaN downstream.
    if (moments.count == 0) return E_ABORT;
    const double n = static_cast<double>(moments.count);
    double mean[3];
    for (int a = 0; a < 3; ++a) mean[a] = moments.sum[a] / n;
    const double cxx = moments.sumSquares[0] / n - mean[0] * mean[0];
    const double cyy = moments.sumSquares[1] / n - mean[1] * mean[1];
    const double czz = moments.sumSquares[2] / n - mean[2] * mean[2];
    const double cxy = moments.sumCross[0] / n - mean[0] * mean[1];
    const double cxz = moments.sumCross[1] / n - mean[0] * mean[2];
    const double cyz = moments.sumCross[2] / n - mean[1] * mean[2];
    const JexMath3x3Matrix covariance(cxx, cxy, cxz, cxy, cyy, cyz, cxz, cyz, czz);
    JexMathVector vectors[3];
    bool valid[3];
    covariance.EigenVectors(vectors, valid);
    if (!valid[0] || !valid[1] || !valid[2]) return E_ABORT;
    JexMathVector frame[3];
    frame[0] = vectors[0];
    frame[1] = vectors[2].Cross(frame[0]);
    frame[2] = frame[0].Cross(frame[1]);
    for (JexMathVector& axis : frame)
        if (!axis.Normalize()) return E_ABORT;
    for (int k = 0; k < 3; ++k) axes[k] = frame[k];
    return S_OK;
}
