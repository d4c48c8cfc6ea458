#include "host/color_management.h"

#include <lcms2.h>

namespace {

cmsCIELab ToLab(const double lab[3]) { return cmsCIELab{lab[0], lab[1], lab[2]}; }

// Owns a profile handle for the span of one call.
struct ScopedProfile {
    cmsHPROFILE handle;
    ~ScopedProfile() {
        if (handle) cmsCloseProfile(handle);
    }
};

}  // namespace

JexColorProfile::JexColorProfile(void* handle) : m_handle(handle) {}

JexColorProfile::~JexColorProfile() {
    if (m_handle) cmsCloseProfile(static_cast<cmsHPROFILE>(m_handle));
}

JexColorProfile* JexColorProfileFactory::CreateSRGBColorProfile() {
    cmsHPROFILE handle = cmsCreate_sRGBProfile();
    return handle ? new JexColorProfile(handle) : nullptr;
}

JexColorTransform::~JexColorTransform() {
    if (m_handle) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_handle));
}

HRESULT JexColorTransform::CreateTransformToLAB(JexColorProfile* profile, int inputFormat, int intent) {
    if (m_handle) {
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_handle));
        m_handle = nullptr;
    }
    if (!profile || !profile->GetHandle()) return E_POINTER;
    const ScopedProfile lab{cmsCreateLab4Profile(nullptr)};  // D50
    if (!lab.handle) return E_FAIL;
    std::lock_guard<std::mutex> lock(profile->GetGuard());
    // Without the cache, cmsDoTransform writes nothing into the transform: it can run on many
    // threads at once.
    m_handle = cmsCreateTransform(static_cast<cmsHPROFILE>(profile->GetHandle()),
                                  static_cast<cmsUInt32Number>(inputFormat), lab.handle, TYPE_Lab_DBL,
                                  static_cast<cmsUInt32Number>(intent), cmsFLAGS_NOCACHE);
    return m_handle ? S_OK : E_FAIL;
}

HRESULT JexColorTransform::DoTransform(const unsigned char* colour, double lab[3]) const {
    if (!colour || !lab) return E_POINTER;
    if (!m_handle) return E_HANDLE;
    cmsCIELab out;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(m_handle), colour, &out, 1);
    lab[0] = out.L;
    lab[1] = out.a;
    lab[2] = out.b;
    return S_OK;
}

HRESULT JexColorTransform::ComputeDeltaE(const double lab1[3], const double lab2[3], DELTA_E_METHOD method,
                                         double& out, double parameter, const double* weights) {
    if (!lab1 || !lab2) return E_POINTER;
    const cmsCIELab a = ToLab(lab1), b = ToLab(lab2);
    switch (method) {
        case DELTA_E_CIE76: out = cmsDeltaE(&a, &b); return S_OK;
        case DELTA_E_CIE94: out = cmsCIE94DeltaE(&a, &b); return S_OK;
        case DELTA_E_BFD: out = cmsBFDdeltaE(&a, &b); return S_OK;
        case DELTA_E_CMC: out = cmsCMCdeltaE(&a, &b, parameter, 1.0); return S_OK;
        case DELTA_E_CIE2000:
            if (!weights) return E_POINTER;
            out = cmsCIE2000DeltaE(&a, &b, weights[0], weights[1], weights[2]);
            return S_OK;
    }
    return E_INVALIDARG;
}
