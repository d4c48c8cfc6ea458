#pragma once
// The base of every point-file reader. An importer holds the input streams of one import (one
// file or every file of a directory), the client's options, a coordinate transformation, an
// optional string dictionary and the storage its streams came from. A cloud's Import hands it an
// input buffer; the driver below opens the streams one after another and lets the derived reader
// push the points of each file into the cloud under construction.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <locale.h>

#include "cloud/point_cloud_types.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/math_box.h"
#include "host/math_transformation.h"
#include "host/math_vector.h"
#include "host/unicode_string.h"
#include "importers/any.h"

class ZubPointCloudImpl;
class ZubPCInputBuffer;
class ZubPCImportObserver;
class ZubPCInputStream;
class ZubPCIStorage;
class ZubPCFileAnalyser;

class ZUBPC_API ZubPCImporter {
public:
    // Hashes by the host string's own key.
    struct StringHasher {
        size_t operator()(const JexUnicodeString& s) const noexcept { return s.ComputeHashKey(); }
    };

    // An image of a file (E57), filled by GetImage.
    struct Image {
        int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
        uint32_t imageType = 0;   // 1 JPEG, 0 PNG, 999 other
        uint32_t projection = 0;  // 1 visual reference, 2 pinhole, 3 spherical, 4 cylindrical, 0 none
        uint32_t maskType = 0;
        uint32_t visualType = 0;
        float seconds = 0.0f;
        int64_t imageSize = 0, width = 0, height = 0, maskSize = 0;
        double dateTime = 0.0;
        double pixelWidth = 0.0, pixelHeight = 0.0;
        double focalLength = 0.0, principalPointX = 0.0, principalPointY = 0.0, radius = 0.0;
        std::string name, guid, uuid, description, sensorVendor, sensorModel, sensorSerialNumber,
            associatedScanGuid;
        std::vector<double> rotation;     // w, x, y, z
        std::vector<double> translation;  // x, y, z
    };
    // The scan an image belongs to, filled by GetImageAssociatedData.
    struct Data3D {
        std::string name, guid;
        std::vector<double> rotation;     // w, x, y, z
        std::vector<double> translation;  // x, y, z
    };

    using OptionMap = std::map<std::string, zub::any>;
    using PreliminaryInfos = std::unordered_map<JexUnicodeString, zub::any, StringHasher>;

    // ---- virtual operations, in this order ----
    virtual ~ZubPCImporter();
    // Display name and lower-case extensions separated by ';'.
    virtual HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) = 0;
    // The precision reader; the base has none.
    virtual HRESULT Import(ZubPCInputStream* stream, ZubPointCloudImpl* cloud, ZubPCInputBuffer* buffer,
                           ZubPCImportObserver* observer, bool doublePrecision);
    // The names reader: calls the precision reader with the importer's cloud.
    virtual HRESULT Import(ZubPCInputStream* stream, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer,
                           bool doublePrecision, std::vector<std::string>& names);
    // The chained reader: reads "DoublePrecision" and calls the names reader.
    virtual HRESULT Import(ZubPCInputStream* stream, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer,
                           std::vector<std::string>& names);
    // The reader of one opened stream, called by the driver.
    virtual HRESULT Import(ZubPCInputStream* stream, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer);
    virtual HRESULT CanImport(const ZubPCInputStream& stream);
    // The box of one opened stream's points; `limit` bounds the points examined (per format).
    virtual HRESULT GetStreamBoundingBox(ZubPCInputStream* stream, JexMathBox& box, int limit) = 0;
    // Preview of one opened stream.
    virtual HRESULT Preview(ZubPCInputStream* stream, uint64_t& pointCount, uint64_t& scanCount, bool& hasImages,
                            JexMathBox& box, ZubPCImportObserver* observer, int limit);
    // Preview of every stream: sums and the union of boxes; goes on past failing files.
    virtual HRESULT Preview(uint64_t& pointCount, uint64_t& scanCount, bool& hasImages, JexMathBox& box,
                            ZubPCImportObserver* observer, int limit);
    // The first five points of the first stream.
    virtual HRESULT Preview(JexMathPoint (&points)[5]);
    virtual HRESULT GetPreliminaryInfos(PreliminaryInfos& infos);
    virtual HRESULT GetCRS(JexUnicodeString& crs);
    virtual HRESULT GetUnit(JexUnicodeString& unit);
    virtual HRESULT GetPointCount(uint64_t& count);
    // Stores the four bytes under "DefaultColor", replacing whatever the name held.
    virtual HRESULT SetDefaultColor(unsigned char (&color)[4]);
    virtual HRESULT GetFileAnalyser(ZubPCFileAnalyser& analyser);
    virtual HRESULT GetImageCount(ZubPCInputStream* stream, unsigned& count) const;
    virtual HRESULT GetImage(ZubPCInputStream* stream, unsigned index, Image& image, std::vector<char>& data) const;
    virtual HRESULT GetImageAssociatedData(ZubPCInputStream* stream, const Image& image, Data3D& data) const;
    // Reads the derived importer's own options before an import or a preview.
    virtual HRESULT InitOptions();

    // ---- the driver and the queries over all streams ----
    // The import driver; the observer and the stream may be null. A stream serves only an importer
    // that holds none, for this call only; the caller keeps it.
    HRESULT Import(ZubPointCloudImpl* cloud, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer,
                   ZubPCInputStream* stream);
    // Adds the union of the streams' boxes into `box`.
    HRESULT GetBoundingBox(JexMathBox& box, int limit);
    HRESULT GetDictionary(std::vector<JexUnicodeString>& out) const;
    HRESULT GetStringMetadataNames(std::vector<JexUnicodeString>& out) const;
    const std::vector<ZubPCInputStream*>& GetInputStreams() const { return m_streams; }
    // Takes the stream.
    void AddInputStream(ZubPCInputStream* stream) { m_streams.push_back(stream); }
    // Null until an import reaches its first file; kept after the import.
    ZubPointCloudImpl* GetPointCloud() const { return m_cloud; }

    // ---- options ----
    // Stores or replaces the value of an option.
    void SetOption(const std::string& name, const zub::any& value) { m_options[name] = value; }
    void RemoveOption(const std::string& name) { m_options.erase(name); }
    const OptionMap& GetOptions() const { return m_options; }
    // Typed getters: false, with `out` untouched, when the option is absent or of another type.
    bool GetOption(const std::string& name, bool& out) const;
    bool GetOption(const std::string& name, double& out) const;
    bool GetOption(const std::string& name, std::string& out) const;
    bool GetOption(const std::string& name, std::vector<unsigned char>& out) const;
    bool GetOption(const std::string& name, std::vector<JexUnicodeString>& out) const;
    bool GetOption(const std::string& name, JexMathTransformation& out) const;

    // ---- factories (every one answers a new importer owned by the caller, or null) ----
    // The file-name rule alone; the importer has no stream.
    static ZubPCImporter* CreateImporter(const JexUnicodeString& fileName);
    static ZubPCImporter* CreateImporterFromFile(const JexUnicodeString& path, const JexUnicodeString& className);
    // The storage passes to the importer when one results; otherwise it stays with the caller.
    static ZubPCImporter* CreateImporterFromFile(ZubPCIStorage* storage, const JexUnicodeString& name,
                                                 const JexUnicodeString& className);
    static ZubPCImporter* CreateImporterFromDirectory(ZubPCIStorage* storage, const std::vector<JexUnicodeString>& names,
                                                      const JexUnicodeString& className);
    static ZubPCImporter* CreateImporterFromDirectory(ZubPCIStorage* storage, const JexUnicodeString& className);

    uint64_t GetMaxImporterBytes() const { return m_maxImporterBytes; }
    void SetMaxImporterBytes(const uint64_t& bytes) { m_maxImporterBytes = bytes; }

    // The failure of the last coordinate conversion of this file (S_OK when none failed).
    HRESULT GetConversionStatus() const { return m_conversionStatus; }

protected:
    ZubPCImporter();
    // Copies the settings, the dictionary and the string-metadata names; the copy holds no
    // stream and no storage, so nothing is deleted twice.
    ZubPCImporter(const ZubPCImporter& other);
    ZubPCImporter& operator=(const ZubPCImporter& other);

    // Forward to the cloud; without one ZUBPCIMPORTER_E_NO_POINTCLOUD_IMPL.
    HRESULT RegisterPosition(zubpc::CoordinateSystem system);
    HRESULT RegisterColor();
    HRESULT RegisterMetaData(const char* name, unsigned size);
    HRESULT RegisterMetadataToStringRepository(const char* name);
    static HRESULT RegisterMetadataToStringRepository(ZubPointCloudImpl* cloud, const char* name);
    uint32_t GetStringIndex(const JexUnicodeString& text);
    uint32_t AddStringToRepository(const std::string& text);
    uint32_t AddStringToRepository(ZubPointCloudImpl* cloud, const std::string& text);

    bool DefaultColor(std::vector<unsigned char>& color) const;
    bool DoublePrecision(bool& value) const;
    // Called by the driver before each file: the options' transformation and CRS conversion.
    void InitTransformation();
    // The transformation becomes current * t: t acts first.
    void Compose(const JexMathTransformation& t);
    // CRS conversion (when both PROJ definitions are set), then the transformation (when it
    // applies). True when either ran. A failed or non-finite conversion is kept in the
    // conversion status, which fails the file.
    bool Transform(float& x, float& y, float& z) const;
    bool Transform(double& x, double& y, double& z) const;
    // The same for n points at once, safe to call from several threads: a failed conversion is
    // recorded in `status` (a failure stays), not in the file's conversion status, which the
    // reader then takes in with NoteConversionStatus in the order of its batches.
    void TransformPoints(double* x, double* y, double* z, unsigned n, HRESULT& status) const {
        TransformPoints(x, y, z, n, m_transformation, m_applyTransformation, status);
    }
    // The same with a transformation of the caller's (a reader's state of one scan).
    void TransformPoints(double* x, double* y, double* z, unsigned n, const JexMathTransformation& transformation,
                         bool applies, HRESULT& status) const;
    void NoteConversionStatus(HRESULT status) const {
        if (FAILED(status) && SUCCEEDED(m_conversionStatus)) m_conversionStatus = status;
    }
    // Whether Transform changes anything.
    bool TransformsPoints() const { return ConvertsCRS() || m_applyTransformation; }

    // The transformation state, for readers that compose a pose per scan.
    const JexMathTransformation& GetTransformation() const { return m_transformation; }
    bool TransformationApplies() const { return m_applyTransformation; }
    void SetTransformation(const JexMathTransformation& t, bool applies) {
        m_transformation = t;
        m_applyTransformation = applies;
    }

    // Makes number parsing of the calling thread use the "C" conventions while it lives; the
    // thread's previous locale comes back afterwards. Other threads are not affected.
    class ZUBPC_API NumericLocaleGuard {
    public:
        NumericLocaleGuard();
        ~NumericLocaleGuard();
        NumericLocaleGuard(const NumericLocaleGuard&) = delete;
        NumericLocaleGuard& operator=(const NumericLocaleGuard&) = delete;

    private:
        locale_t m_previous;
    };

private:
    friend class ZubPCImporterFactory;
    HRESULT InitDictionary();
    void SetStorage(ZubPCIStorage* storage);
    void CopySettings(const ZubPCImporter& other);
    // The sizing pass of the driver: bytes of every stream, recorded on the observer.
    HRESULT SizeStreams(ZubPCImportObserver& observer);
    HRESULT ImportOne(unsigned index, ZubPCInputStream& stream, ZubPCInputBuffer* buffer,
                      ZubPCImportObserver* observer);
    HRESULT PreviewOne(ZubPCInputStream& stream, uint64_t& points, uint64_t& scans, bool& images, JexMathBox& box,
                       ZubPCImportObserver* observer, int limit);
    template <typename T>
    bool GetTyped(const std::string& name, T& out) const;
    bool ConvertsCRS() const { return !m_sourceProj4.empty() && !m_targetProj4.empty(); }

    OptionMap m_options;
    std::vector<ZubPCInputStream*> m_streams;
    JexMathTransformation m_transformation;
    bool m_applyTransformation = false;
    std::string m_sourceProj4;
    std::string m_targetProj4;
    bool m_sourceCartesian = true;
    bool m_sourceInverseXY = false;
    bool m_useDictionary = false;
    std::unordered_set<JexUnicodeString, StringHasher> m_stringMetadataNames;
    std::unordered_map<JexUnicodeString, uint32_t, StringHasher> m_dictionary;
    uint64_t m_maxImporterBytes;
    ZubPCIStorage* m_storage = nullptr;
    ZubPointCloudImpl* m_cloud = nullptr;
    mutable HRESULT m_conversionStatus = S_OK;
};

namespace zubpc {
// A double as a float; values beyond the float range become infinities instead of an undefined
// conversion.
inline float NarrowToFloat(double v) {
    if (v > 3.4028234663852886e38) return std::numeric_limits<float>::infinity();
    if (v < -3.4028234663852886e38) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}
// Bytes that an opened stream adds to an import's progress total: the point records of a file
// whose path ends in ".las" or ".laz" (case-sensitive), the size of any other file.
HRESULT SizeOfImportStream(ZubPCInputStream& stream, uint64_t& bytes);
}  // namespace zubpc
