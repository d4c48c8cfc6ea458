#pragma once
// Clouds of generated points for the benchmarks: an importer that makes its records batch by batch
// (a million a batch, so that the cloud is never held in memory whole and no input file is read),
// the uniform random cube most benchmarks walk, and the import of a generated cloud into a local
// repository.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "importers/importer.h"
#include "support/process.h"

namespace zubbench {

// Registers its columns, then fills and appends batches of generated records.
class GeneratedImporter : public ZubPCImporter {
public:
    explicit GeneratedImporter(uint64_t points) : m_points(points) {}
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "bench";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZUB_RETURN_IF_FAILED(Start(*GetPointCloud()));
        constexpr uint32_t kBatch = 1000000;
        const uint32_t size = RecordSize();
        std::vector<char> raw(uint64_t{kBatch} * size);
        for (uint64_t first = 0; first < m_points; first += kBatch) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, m_points - first));
            for (uint32_t i = 0; i < n; ++i) Generate(raw.data() + uint64_t{i} * size, i);
            ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), Columns(), n));
            ZUB_RETURN_IF_FAILED(buffer->Append());
        }
        return S_OK;
    }

protected:
    // Registers the columns on the cloud and starts the generator afresh.
    virtual HRESULT Start(ZubPointCloudImpl& cloud) = 0;
    virtual uint32_t RecordSize() const = 0;
    virtual std::vector<std::string> Columns() const = 0;
    // One record; `index` is the point's place in its batch.
    virtual void Generate(char* record, uint32_t index) = 0;

private:
    uint64_t m_points;
};

// Uniform random float positions in a cube, with a colour and, if asked, a 2-byte "Intensity".
struct UniformCube {
    uint64_t points = 0;
    float origin = 0, side = 1000;
    uint32_t seed = 1;
    bool intensity = false;  // with it, red is 1 and the intensity the index in the batch
};

class UniformImporter : public GeneratedImporter {
public:
    explicit UniformImporter(const UniformCube& cube) : GeneratedImporter(cube.points), m_cube(cube) {}

protected:
    HRESULT Start(ZubPointCloudImpl& cloud) override {
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        if (m_cube.intensity) ZUB_RETURN_IF_FAILED(cloud.RegisterMetaData("Intensity", 2, false));
        m_gen.seed(m_cube.seed);
        m_u = std::uniform_real_distribution<float>(m_cube.origin, m_cube.origin + m_cube.side);
        return S_OK;
    }
    uint32_t RecordSize() const override { return m_cube.intensity ? 18 : 16; }
    std::vector<std::string> Columns() const override {
        if (m_cube.intensity) return {"DEF_POSITION", "DEF_COLOR", "Intensity"};
        return {"DEF_POSITION", "DEF_COLOR"};
    }
    void Generate(char* record, uint32_t index) override {
        const float xyz[3] = {m_u(m_gen), m_u(m_gen), m_u(m_gen)};
        const uint8_t rgba[4] = {m_cube.intensity ? uint8_t{1} : static_cast<uint8_t>(index), 2, 3, 255};
        std::memcpy(record, xyz, 12);
        std::memcpy(record + 12, rgba, 4);
        if (!m_cube.intensity) return;
        const auto intensity = static_cast<uint16_t>(index);
        std::memcpy(record + 16, &intensity, 2);
    }

private:
    UniformCube m_cube;
    std::mt19937 m_gen;
    std::uniform_real_distribution<float> m_u;
};

// Attaches the cloud to a new, empty `dir`/repository (whatever `dir` held is removed).
inline HRESULT AttachFresh(ZubPointCloud& cloud, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "repository");
    return cloud.AttachLocalDataRepository(JexUnicodeString((dir / "repository").string()));
}

// Imports the generated points into the cloud attached to `dir`/repository, point sizes skipped;
// the importer's one input stream is a placeholder file it never reads.
inline HRESULT ImportGenerated(ZubPointCloud& cloud, const std::filesystem::path& dir, ZubPCImporter& importer,
                               double& seconds) {
    { std::ofstream(dir / "points.txt") << "x\n"; }
    cloud.GetSettings().SetSkipPointSize(true);
    ZubPCLocalStorage storage(JexUnicodeString(dir.string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    const auto start = Clock::now();
    const HRESULT hr = cloud.Import(importer, nullptr, nullptr);
    seconds = Seconds(start);
    return hr;
}

// The cloud of `dir`/repository, imported from `importer` unless it holds `points` points already
// (kept for later runs). Prints the build's time when it imports.
inline bool BuildOnce(ZubPointCloud& cloud, const std::filesystem::path& dir, ZubPCImporter& importer,
                      uint64_t points) {
    namespace fs = std::filesystem;
    const bool reuse = fs::exists(dir / "repository" / "index");
    fs::create_directories(dir / "repository");
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString((dir / "repository").string())))) return false;
    if (reuse && cloud.GetPointCount() == points) return true;
    double seconds = 0;
    if (FAILED(ImportGenerated(cloud, dir, importer, seconds))) return false;
    std::printf("%llu points imported and built in %.1f s\n", static_cast<unsigned long long>(cloud.GetPointCount()),
                seconds);
    return true;
}

}  // namespace zubbench
