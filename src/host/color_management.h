#pragma once
// Colour management: colour profiles, transforms of colour values to CIE L*a*b* and colour
// differences, over Little CMS 2 (which no header here exposes). L*a*b* values are relative to the
// D50 white of the ICC profile connection space: sRGB white (255, 255, 255) is (100, 0, 0).
#include <cstdint>
#include <mutex>

#include "host/component.h"
#include "host/hresult.h"

// Colour-difference formulas of JexColorTransform::ComputeDeltaE, numbered in the order in which
// Little CMS offers them.
enum DELTA_E_METHOD : int32_t {
    DELTA_E_CIE76 = 0,    // Euclidean distance in L*a*b*
    DELTA_E_CIE94 = 1,    // CIE94, graphic-arts factors
    DELTA_E_BFD = 2,      // BFD(1:1)
    DELTA_E_CMC = 3,      // CMC(l:c) with l = the parameter and c = 1
    DELTA_E_CIE2000 = 4,  // CIEDE2000 with the parametric factors kL, kC, kH = the three weights
};

// A colour profile, reference counted (created with one reference; Release deletes it).
class JexColorProfile : public JexComponent {
public:
    // Takes over a Little CMS profile handle (cmsHPROFILE).
    explicit JexColorProfile(void* handle);
    ~JexColorProfile() override;

    void* GetHandle() const { return m_handle; }
    // Profiles are not safe to read from two threads at once; whoever reads one holds this.
    std::mutex& GetGuard() { return m_guard; }

private:
    void* m_handle;
    std::mutex m_guard;
};

class JexColorProfileFactory {
public:
    // A new sRGB profile with one reference, which the caller releases; null when none can be made.
    static JexColorProfile* CreateSRGBColorProfile();
};

// Turns colour values of one profile into L*, a*, b*. Prepared once, then used from any number of
// threads at once: the transform is created without Little CMS's one-colour cache, the only state a
// transform changes while it runs.
class JexColorTransform {
public:
    JexColorTransform() = default;
    ~JexColorTransform();
    JexColorTransform(const JexColorTransform&) = delete;
    JexColorTransform& operator=(const JexColorTransform&) = delete;

    // Prepares the transform from colours laid out as `inputFormat`, a Little CMS pixel type (its
    // bits give the colour space, the channel count and the bytes per channel: 0x40019 is
    // TYPE_RGB_8, three bytes R, G, B), in the profile's colour space, with the ICC rendering
    // intent `intent` (0 perceptual). Replaces an earlier transform. E_POINTER without profile,
    // E_FAIL when the format does not suit the profile or the intent is unknown (the transform is
    // then empty).
    HRESULT CreateTransformToLAB(JexColorProfile* profile, int inputFormat, int intent);
    bool IsReady() const { return m_handle != nullptr; }

    // One colour, read in the input format, to lab[0..2] = L*, a*, b*. E_POINTER for a null
    // pointer, E_HANDLE before a transform was prepared.
    HRESULT DoTransform(const unsigned char* colour, double lab[3]) const;

    // The difference of two L*a*b* colours by `method` into `out`: 0 for equal colours. `parameter`
    // is CMC's l; `weights` are CIEDE2000's kL, kC, kH (read only by that method). E_POINTER for a
    // null colour or, with CIEDE2000, null weights; E_INVALIDARG for an unknown method.
    static HRESULT ComputeDeltaE(const double lab1[3], const double lab2[3], DELTA_E_METHOD method, double& out,
                                 double parameter, const double* weights);

private:
    void* m_handle = nullptr;  // cmsHTRANSFORM
};
