#pragma once
// The generated terrain of the import and update benchmarks, and the LAS file of it that both read.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zubbench {

// Terrain with hills, and a building of 20 m on about half of the 50 m blocks, sampled uniformly
// over a square of `side` metres from (x0, y0) (coordinates of 0 or more); by default the 2 x 2 km
// of the generated LAS file.
class Terrain {
public:
    explicit Terrain(uint64_t seed, double x0 = 0.0, double y0 = 0.0, double side = 2000.0)
        : m_rng(seed), m_x0(x0), m_y0(y0), m_side(side) {}
    void Next(double p[3], bool& building) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        p[0] = m_x0 + u(m_rng) * m_side;
        p[1] = m_y0 + u(m_rng) * m_side;
        p[2] = 30.0 * std::sin(p[0] / 300.0) * std::cos(p[1] / 250.0) + 5.0 * std::sin(p[0] / 40.0);
        const auto bx = static_cast<uint64_t>(p[0] / 50.0), by = static_cast<uint64_t>(p[1] / 50.0);
        const uint64_t h = (bx * 73856093u) ^ (by * 19349663u);
        building = h % 2 == 0 && std::fmod(p[0], 50.0) < 20.0 && std::fmod(p[1], 50.0) < 20.0;
        if (building) p[2] += 10.0 + static_cast<double>(h % 7) * 5.0 * u(m_rng);
    }
    uint64_t Bits() { return m_rng(); }

private:
    std::mt19937_64 m_rng;
    double m_x0, m_y0, m_side;
};

template <typename T>
inline void Put(std::vector<char>& out, T v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

constexpr double kScale = 0.01;
constexpr uint16_t kRecordLength = 34;

inline void PutHeader(std::vector<char>& out, uint64_t n) {
    out.insert(out.end(), {'L', 'A', 'S', 'F'});
    out.resize(out.size() + 4 + 16, 0);
    Put<uint8_t>(out, 1);
    Put<uint8_t>(out, 2);
    out.resize(out.size() + 64 + 4, 0);
    Put<uint16_t>(out, 227);
    Put<uint32_t>(out, 227);
    Put<uint32_t>(out, 0);
    Put<uint8_t>(out, 3);
    Put<uint16_t>(out, kRecordLength);
    Put<uint32_t>(out, static_cast<uint32_t>(n));
    out.resize(out.size() + 20, 0);
    for (int a = 0; a < 3; ++a) Put<double>(out, kScale);
    out.resize(out.size() + 24, 0);
    const double hi[3] = {2000, 2000, 80}, lo[3] = {0, 0, -40};
    for (int a = 0; a < 3; ++a) {
        Put<double>(out, hi[a]);
        Put<double>(out, lo[a]);
    }
}

inline void PutPoint(std::vector<char>& out, Terrain& terrain, uint64_t i) {
    double p[3];
    bool building = false;
    terrain.Next(p, building);
    for (double v : p) Put<int32_t>(out, static_cast<int32_t>(std::lround(v / kScale)));
    const uint64_t bits = terrain.Bits();
    Put<uint16_t>(out, static_cast<uint16_t>(bits & 0xFFF));
    Put<uint8_t>(out, 0x09);  // return 1 of 1
    Put<uint8_t>(out, building ? 6 : 2);
    Put<int8_t>(out, static_cast<int8_t>((bits >> 12) % 31 - 15));
    Put<uint8_t>(out, 0);
    Put<uint16_t>(out, static_cast<uint16_t>(i / 1000000));
    Put<double>(out, static_cast<double>(i) * 2e-6);
    const uint16_t grey = static_cast<uint16_t>(building ? 0x9000 : 0x4000 + ((bits >> 20) & 0x3FFF));
    for (int c = 0; c < 3; ++c) Put<uint16_t>(out, static_cast<uint16_t>(grey + (c << 10)));
}

// The LAS 1.2 file of n points of point format 3 on the default terrain (coordinates in
// centimetres) in `dir`, written once and kept for later runs.
inline std::filesystem::path TerrainFile(const std::filesystem::path& dir, uint64_t n) {
    namespace fs = std::filesystem;
    const fs::path path = dir / ("terrain_" + std::to_string(n) + ".las");
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == 227 + n * kRecordLength) return path;
    const fs::path partial = path.string() + ".part";
    std::ofstream out(partial, std::ios::binary);
    std::vector<char> block;
    PutHeader(block, n);
    Terrain terrain(12345);
    for (uint64_t i = 0; i < n; ++i) {
        PutPoint(block, terrain, i);
        if (block.size() >= (8u << 20)) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            block.clear();
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    fs::rename(partial, path);
    return path;
}

}  // namespace zubbench
