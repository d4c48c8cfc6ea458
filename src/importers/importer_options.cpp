// Importer options: typed reading (a wrong type counts as absent), the string dictionary set-up,
// the coordinate change applied to every position, and the numeric-locale guard of text readers.
#include <cmath>

#include "core/result_codes.h"
#include "host/crs_conversion.h"
#include "importers/importer.h"
#include "importers/text_lines.h"

template <typename T>
bool ZubPCImporter::GetTyped(const std::string& name, T& out) const {
    auto it = m_options.find(name);
    if (it == m_options.end()) return false;
    try {
        out = zub::any_cast<T>(it->second);
        return true;
    } catch (const zub::bad_any_cast&) {
        return false;  // an option of another type is the same as an absent one
    }
}

bool ZubPCImporter::GetOption(const std::string& name, bool& out) const { return GetTyped(name, out); }
bool ZubPCImporter::GetOption(const std::string& name, double& out) const { return GetTyped(name, out); }
bool ZubPCImporter::GetOption(const std::string& name, std::string& out) const { return GetTyped(name, out); }
bool ZubPCImporter::GetOption(const std::string& name, std::vector<unsigned char>& out) const {
    return GetTyped(name, out);
}
bool ZubPCImporter::GetOption(const std::string& name, std::vector<JexUnicodeString>& out) const {
    return GetTyped(name, out);
}
bool ZubPCImporter::GetOption(const std::string& name, JexMathTransformation& out) const {
    return GetTyped(name, out);
}

bool ZubPCImporter::DoublePrecision(bool& value) const { return GetOption("DoublePrecision", value); }

bool ZubPCImporter::DefaultColor(std::vector<unsigned char>& color) const { return GetOption("DefaultColor", color); }

HRESULT ZubPCImporter::SetDefaultColor(unsigned char (&color)[4]) {
    m_options["DefaultColor"] = std::vector<unsigned char>(color, color + 4);
    return S_OK;
}

HRESULT ZubPCImporter::InitDictionary() {
    m_useDictionary = false;
    GetOption("UseDictionary", m_useDictionary);
    m_dictionary.clear();
    if (!m_useDictionary) return S_FALSE;
    std::vector<JexUnicodeString> entries;
    if (!GetOption("Dictionary", entries)) return S_OK;
    for (const JexUnicodeString& text : entries) {
        if (text.IsEmpty() || m_dictionary.count(text)) return ZUBPCIMPORTER_E_INVALID_STRING;
        m_dictionary.emplace(text, static_cast<uint32_t>(m_dictionary.size() + 1));
    }
    return S_OK;
}

void ZubPCImporter::InitTransformation() {
    m_transformation = JexMathTransformation();
    m_applyTransformation = GetOption("Transformation", m_transformation);
    GetOption("SourceProj4", m_sourceProj4);
    GetOption("TargetProj4", m_targetProj4);
    GetOption("SourceCartesian", m_sourceCartesian);
    GetOption("SourceInverseXY", m_sourceInverseXY);
    m_conversionStatus = S_OK;
}

void ZubPCImporter::Compose(const JexMathTransformation& t) { m_transformation.Compose(t); }

bool ZubPCImporter::Transform(double& x, double& y, double& z) const {
    HRESULT status = S_OK;
    TransformPoints(&x, &y, &z, 1, status);
    NoteConversionStatus(status);
    return TransformsPoints();
}

void ZubPCImporter::TransformPoints(double* x, double* y, double* z, unsigned n,
                                    const JexMathTransformation& transformation, bool applies, HRESULT& status) const {
    if (ConvertsCRS() && n) {
        double *px = x, *py = y, *pz = z;
        int error = ConvertFromCRSToCRS(m_sourceProj4, m_sourceCartesian, m_sourceInverseXY, m_targetProj4, true,
                                        false, n, px, py, pz, 1);
        // A point that could not be converted must not enter the build: the status fails the file.
        for (unsigned i = 0; i < n && error == 0; ++i)
            if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(z[i])) error = 1;
        if (error != 0 && SUCCEEDED(status)) status = ZUBPCIMPORTER_E_NO_CRS;
    }
    if (applies)
        for (unsigned i = 0; i < n; ++i) transformation.Apply(x[i], y[i], z[i]);
}

bool ZubPCImporter::Transform(float& x, float& y, float& z) const {
    double dx = x, dy = y, dz = z;
    const bool ran = Transform(dx, dy, dz);
    x = zubpc::NarrowToFloat(dx);
    y = zubpc::NarrowToFloat(dy);
    z = zubpc::NarrowToFloat(dz);
    return ran;
}

// ---- numeric locale ----

ZubPCImporter::NumericLocaleGuard::NumericLocaleGuard() : m_previous(uselocale(zubpc::text::CNumericLocale())) {}

ZubPCImporter::NumericLocaleGuard::~NumericLocaleGuard() { uselocale(m_previous); }
