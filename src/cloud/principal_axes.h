#pragma once
// The principal frame of a set of points, from its moment sums: the axes of the oriented box of an
// update's new scan.
#include "host/hresult.h"
#include "host/math_vector.h"

struct ZubPCPointMoments;

namespace zubpc {

// The covariance of the points is decomposed by the host. With e0 its first eigenvector (the
// smallest eigenvalue) and e2 its third: axes[0] = e0, axes[1] = e2 x e0, axes[2] = axes[0] x
// axes[1], each of unit length, so the frame is right-handed. E_ABORT when there is no point, when
// the covariance has not three valid eigenvectors (a sum that is not finite) or when an axis cannot
// be normalised; `axes` is then left as it was.
HRESULT ComputePrincipalAxes(const ZubPCPointMoments& moments, JexMathVector (&axes)[3]);

}  // namespace zubpc
