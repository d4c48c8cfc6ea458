// The same input gives the same repository, byte for byte: every stream and the index, whatever
// the number of threads and whether the builder's budget holds the points or not; and the same
// repository as the library's serial build, whose digests are recorded here.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/point_cloud.h"
#include "core/byte_io.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "importers/importer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- inputs ----

// Terrain of gentle waves with flat-roofed buildings: dense enough that leaves split at every
// depth, with every twentieth point repeated at the same position with other attributes.
struct TerrainPoint {
    int32_t xyz[3];
    uint16_t intensity;
    uint16_t rgb[3];
    double time;
};

std::vector<TerrainPoint> Terrain(uint64_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<TerrainPoint> points;
    points.reserve(n);
    while (points.size() < n) {
        const double x = u(rng) * 400.0, y = u(rng) * 300.0;
        double z = 8.0 * std::sin(x / 60.0) * std::cos(y / 45.0);
        const auto bx = static_cast<uint64_t>(x / 25.0), by = static_cast<uint64_t>(y / 25.0);
        if ((bx * 7 + by * 13) % 3 == 0 && std::fmod(x, 25.0) < 12.0 && std::fmod(y, 25.0) < 12.0)
            z += 6.0 + static_cast<double>((bx + by) % 4) * 3.0;
        TerrainPoint p;
        p.xyz[0] = static_cast<int32_t>(x * 100.0);
        p.xyz[1] = static_cast<int32_t>(y * 100.0);
        p.xyz[2] = static_cast<int32_t>(z * 100.0);
        p.intensity = static_cast<uint16_t>(rng());
        for (uint16_t& c : p.rgb) c = static_cast<uint16_t>(rng());
        p.time = static_cast<double>(points.size()) * 1e-5;
        points.push_back(p);
        if (points.size() % 20 == 0 && points.size() < n) {
            TerrainPoint twin = p;
            twin.intensity ^= 0x5555;
            twin.time += 0.5;
            points.push_back(twin);
        }
    }
    return points;
}

// A LAS 1.2 file of point format 3 (34-byte records, coordinates in centimetres).
void WriteLas(const fs::path& path, const std::vector<TerrainPoint>& points) {
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    for (const TerrainPoint& p : points)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p.xyz[a]);
            hi[a] = std::max(hi[a], p.xyz[a]);
        }
    zubpc::ByteWriter w;
    w.Bytes("LASF", 4);
    w.Zeros(4 + 16);
    w.U8(1);
    w.U8(2);
    w.Zeros(64 + 4);
    w.U16(227);
    w.U32(227);
    w.U32(0);
    w.U8(3);
    w.U16(34);
    w.U32(static_cast<uint32_t>(points.size()));
    w.Zeros(20);
    for (int a = 0; a < 3; ++a) w.F64(0.01);
    w.Zeros(24);
    for (int a = 0; a < 3; ++a) {
        w.F64(hi[a] * 0.01);
        w.F64(lo[a] * 0.01);
    }
    for (size_t i = 0; i < points.size(); ++i) {
        const TerrainPoint& p = points[i];
        for (int32_t v : p.xyz) w.U32(static_cast<uint32_t>(v));
        w.U16(p.intensity);
        w.U8(static_cast<uint8_t>(0x09 | (i % 2) << 6));  // return 1 of 1, alternating scan direction
        w.U8(static_cast<uint8_t>(i % 7 == 0 ? 6 : 2));
        w.U8(static_cast<uint8_t>(i % 31));
        w.U8(0);
        w.U16(static_cast<uint16_t>(i / 10000));
        w.F64(p.time);
        for (uint16_t c : p.rgb) w.U16(c);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.data().data()), w.size());
}

// "x y z r g b" lines in millimetres.
void WriteText(const fs::path& path, const std::vector<TerrainPoint>& points) {
    std::ofstream out(path);
    char line[128];
    for (const TerrainPoint& p : points) {
        std::snprintf(line, sizeof(line), "%.3f %.3f %.3f %u %u %u\n", p.xyz[0] * 0.01 + 0.001 * (p.intensity % 10),
                      p.xyz[1] * 0.01, p.xyz[2] * 0.01, p.rgb[0] >> 8, p.rgb[1] >> 8, p.rgb[2] >> 8);
        out << line;
    }
}

// ---- repositories and their digests ----

uint64_t Fnv1a(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 16);
    uint64_t h = 0xcbf29ce484222325ull;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            h ^= static_cast<uint8_t>(block[static_cast<size_t>(i)]);
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

// Every file of the repository by name, and one digest over all of them.
struct Repository {
    std::map<std::string, uint64_t> files;
    uint64_t digest = 0;
};

Repository Digest(const fs::path& dir) {
    Repository r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) r.files[fs::relative(e.path(), dir).string()] = Fnv1a(e.path());
    uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& [name, value] : r.files) {
        for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
        for (int b = 0; b < 8; ++b) h = (h ^ ((value >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
    }
    r.digest = h;
    return r;
}

std::string Describe(const Repository& r) {
    std::string s;
    char line[160];
    for (const auto& [name, value] : r.files) {
        std::snprintf(line, sizeof(line), "  %s %016llx\n", name.c_str(), static_cast<unsigned long long>(value));
        s += line;
    }
    return s;
}

struct Settings {
    uint32_t maxLeafPoints = 2000;
    bool removeDuplicates = true;
    uint64_t maxBuilderBytes = 0;  // 0: the default budget
    // Levels of detail in nodes of few points, so that the order of selection shapes the tree
    // (0 and a negative radius: the defaults).
    uint32_t maxLODNodePoints = 0;
    uint32_t lodPoints = 0;
    float lodCoverageRadius = -1.0f;
};

// Imports `file` into a fresh repository with `threads` threads (0: all) and digests it.
Repository ImportAndDigest(const fs::path& file, const Settings& s, unsigned threads, bool doublePrecision,
                           HRESULT expected) {
    zubtest::TempDir repo;
    {
        std::unique_ptr<tbb::global_control> limit;
        if (threads) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
        ZubPointCloud cloud(0);
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        ZubPointCloudSettings& settings = cloud.GetSettings();
        settings.SetSkipPointSize(true);
        settings.SetMaxBuilderLeafPoints(s.maxLeafPoints);
        settings.SetRemoveDuplicates(s.removeDuplicates);
        std::unique_ptr<ZubPCImporter> importer(
            cloud.CreateImporter(JexUnicodeString(file.string()), JexUnicodeString("")));
        EXPECT_NE(importer, nullptr);
        if (!importer) return {};
        if (doublePrecision) importer->SetOption("DoublePrecision", zub::any(true));
        if (s.maxBuilderBytes) settings.SetMaxBuilderBytes(s.maxBuilderBytes);
        if (s.maxLODNodePoints) settings.SetMaxLODNodePoints(s.maxLODNodePoints);
        if (s.lodPoints) settings.SetLODPoints(s.lodPoints);
        settings.SetLODCoverageRadius(s.lodCoverageRadius);
        ZubPCImportObserver importObserver;
        ZubPCBuilderObserver builderObserver;
        EXPECT_EQ(cloud.Import(*importer, &importObserver, &builderObserver), expected);
    }
    return Digest(repo.path());
}

struct Case {
    const char* name;
    const char* file;
    Settings settings;
    bool doublePrecision;
    HRESULT result;
    uint64_t digest;  // of the repository the serial build wrote
};

// Budgets of "a quarter" are a quarter of the cloud's records (34 bytes a LAS point in single
// precision, 46 in double, 28 a text point in double). The first two cases import one file with
// one leaf limit, so one digest answers both budgets.
const Case kCases[] = {
    {"LasTerrain", "terrain.las", {1000, true, 0}, false, S_OK, 4830249055121214812ull},
    {"LasTerrainQuarterBudget", "terrain.las", {1000, true, 60000 * 34 / 4}, false, S_OK, 4830249055121214812ull},
    {"LasCrowdedCellDuplicatesKept", "clumped.las", {500, false, 20800 * 46 / 4}, true, S_FALSE,
     5590325423388993635ull},
    {"TextTerrainDoubleQuarterBudget", "terrain.xyz", {300, true, 30000 * 28 / 4}, true, S_OK,
     16917065551997173652ull},
    {"LasTerrainFineLod", "terrain.las", {1000, true, 0, 1500, 20000}, false, S_OK, 11375859768894171779ull},
    {"LasTerrainFineLodQuarterBudgetRadius", "terrain.las", {1000, true, 60000 * 34 / 4, 1500, 0, 0.8f}, false, S_OK,
     6599823016879695690ull},
};

class ImportReproducibility : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<zubtest::TempDir>();
        std::vector<TerrainPoint> terrain = Terrain(60000, 17);
        WriteLas(s_dir->path() / "terrain.las", terrain);
        // A clump of one position, more copies than a leaf holds: the deepest cell drops the rest.
        std::vector<TerrainPoint> clumped = Terrain(20000, 5);
        for (int i = 0; i < 800; ++i) clumped.push_back(clumped[1234]);
        WriteLas(s_dir->path() / "clumped.las", clumped);
        WriteText(s_dir->path() / "terrain.xyz", Terrain(30000, 9));
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    static fs::path File(const char* name) { return s_dir->path() / name; }

    static std::unique_ptr<zubtest::TempDir> s_dir;
};
std::unique_ptr<zubtest::TempDir> ImportReproducibility::s_dir;

// One, two and all threads give the serial build's repository.
TEST_P(ImportReproducibility, EveryThreadCountWritesTheSerialBuildsRepository) {
    const Case& c = GetParam();
    const unsigned all = std::max(3u, std::thread::hardware_concurrency());
    for (unsigned threads : {1u, 2u, all}) {
        const Repository r = ImportAndDigest(File(c.file), c.settings, threads, c.doublePrecision, c.result);
        EXPECT_EQ(r.digest, c.digest) << threads << " threads:\n" << Describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImportReproducibility, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
