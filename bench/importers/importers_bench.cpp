// Reader benchmark: writes N generated points as an ASC file (x y z r g b), a PTS file
// (x y z intensity r g b) and a compact raw file, and imports each through the import driver into
// a cloud's input buffer (the builder's intake dumps the batches to its raw stream). Prints points
// per second and megabytes per second of file read for each format, and the peak resident memory.
//
//   importers_bench <points> <work dir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "core/byte_io.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "importers/ascii_importer.h"
#include "importers/interleaved_raw_importer.h"
#include "support/process.h"

namespace {

void WriteText(const std::filesystem::path& path, uint64_t n, bool intensity) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-1000.0, 1000.0);
    std::ofstream out(path);
    char line[128];
    for (uint64_t i = 0; i < n; ++i) {
        const int len = intensity ? std::snprintf(line, sizeof line, "%.3f %.3f %.3f %d %d %d %d\n", coord(rng),
                                                  coord(rng), coord(rng), int(i % 2048), int(i % 256),
                                                  int((i / 3) % 256), int((i / 7) % 256))
                                  : std::snprintf(line, sizeof line, "%.3f %.3f %.3f %d %d %d\n", coord(rng),
                                                  coord(rng), coord(rng), int(i % 256), int((i / 3) % 256),
                                                  int((i / 7) % 256));
        out.write(line, len);
    }
}

void WriteRaw(const std::filesystem::path& path, uint64_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> coord(-1000.0f, 1000.0f);
    std::ofstream out(path, std::ios::binary);
    zubpc::ByteWriter w;
    w.U64(n);
    for (uint64_t i = 0; i < n; ++i) {
        w.F32(coord(rng));
        w.F32(coord(rng));
        w.F32(coord(rng));
        w.U32(static_cast<uint32_t>(i));
        if (w.size() > (1u << 20)) {
            out.write(reinterpret_cast<const char*>(w.data().data()), static_cast<std::streamsize>(w.size()));
            w = zubpc::ByteWriter();
        }
    }
    out.write(reinterpret_cast<const char*>(w.data().data()), static_cast<std::streamsize>(w.size()));
}

int Run(const char* label, ZubPCImporter& importer, const std::filesystem::path& file,
        const std::filesystem::path& repo, uint64_t n) {
    std::filesystem::create_directories(repo);
    ZubPCLocalStorage storage(JexUnicodeString(file.parent_path().string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString(file.filename().string())));
    std::unique_ptr<ZubPCAcceleratorImpl> impl(CreateAcceleratorImpl(0));
    impl->AttachDataRepository(std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(repo.string()), true));
    ZubPCInputBuffer* buffer = nullptr;
    if (FAILED(impl->CreateInputBuffer(buffer))) return 1;
    ZubPCImportObserver observer;
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = importer.Import(impl.get(), buffer, &observer, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    std::printf("%-10s hr=%08x  %10.0f points/s  %7.1f MB/s read  (%.3f s)\n", label, static_cast<unsigned>(hr),
                n / seconds, bytes / seconds / 1e6, seconds);
    return FAILED(hr) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir>\n", argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    std::printf("command: %s %s %s\n", argv[0], argv[1], argv[2]);
    WriteText(dir / "points.asc", n, false);
    WriteText(dir / "points.pts", n, true);
    WriteRaw(dir / "points.raw", n);
    int failures = 0;
    {
        ZubPCASCIIImporter asc(1);
        failures += Run("ASC", asc, dir / "points.asc", dir / "repo-asc", n);
    }
    {
        ZubPCASCIIImporter pts(64);
        failures += Run("PTS", pts, dir / "points.pts", dir / "repo-pts", n);
    }
    {
        ZubPCInterleavedRawImporter raw;
        failures += Run("raw", raw, dir / "points.raw", dir / "repo-raw", n);
    }
    std::printf("peak resident memory: %llu KiB\n", static_cast<unsigned long long>(zubbench::PeakResidentKiB()));
    std::filesystem::remove_all(dir);
    return failures;
}
