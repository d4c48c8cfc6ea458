// E57 importer benchmark: builds a scan of N points (double xyz, 8-bit rgb, intensity) with the
// tests' own writer and imports it through the import driver into a cloud's input buffer (the
// builder's intake dumps the batches to its raw stream), in float and in double precision. Prints
// points per second and megabytes per second of file read, and the peak resident memory.
//
//   e57_importer_bench <points> <work dir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "formats/e57/e57_test_writer.h"
#include "importers/e57_importer.h"
#include "support/process.h"

namespace {

e57test::TestFile Scan(uint64_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-1000.0, 1000.0);
    e57test::TestScan scan;
    for (const char* axis : {"cartesianX", "cartesianY", "cartesianZ"}) {
        e57test::TestField f;
        f.name = axis;
        for (uint64_t i = 0; i < n; ++i) f.reals.push_back(coord(rng));
        scan.fields.push_back(std::move(f));
    }
    for (const char* colour : {"colorRed", "colorGreen", "colorBlue"}) {
        e57test::TestField f;
        f.name = colour;
        f.type = "Integer";
        f.maximum = 255;
        for (uint64_t i = 0; i < n; ++i) f.ints.push_back(static_cast<int64_t>(rng() % 256));
        scan.fields.push_back(std::move(f));
    }
    e57test::TestField intensity;
    intensity.name = "intensity";
    intensity.single = true;
    for (uint64_t i = 0; i < n; ++i) intensity.reals.push_back(double(i % 2048));
    scan.fields.push_back(std::move(intensity));
    return {{scan}, {}, ""};
}

int Run(const char* label, bool doublePrecision, const std::filesystem::path& file, const std::filesystem::path& repo,
        uint64_t n) {
    std::filesystem::create_directories(repo);
    ZubPCE57Importer importer;
    importer.SetOption("DoublePrecision", doublePrecision);
    ZubPCLocalStorage storage(JexUnicodeString(file.parent_path().string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString(file.filename().string())));
    std::unique_ptr<ZubPCAcceleratorImpl> impl(CreateAcceleratorImpl(0));
    impl->AttachDataRepository(std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(repo.string()), true));
    ZubPCInputBuffer* buffer = nullptr;
    if (FAILED(impl->CreateInputBuffer(buffer))) return 1;
    ZubPCImportObserver observer;
    std::ostringstream quiet;  // the reader's two lines per file
    std::streambuf* out = std::cout.rdbuf(quiet.rdbuf());
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = importer.Import(impl.get(), buffer, &observer, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout.rdbuf(out);
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    std::printf("%-28s hr=%08x  %6.2f Mpoints/s  %7.1f MB/s read  (%.3f s)\n", label, static_cast<unsigned>(hr),
                n / seconds / 1e6, bytes / seconds / 1e6, seconds);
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
    const std::filesystem::path file = dir / "scan.e57";
    e57test::WriteBytes(file, e57test::BuildE57(Scan(n)));
    int failures = 0;
    failures += Run("E57 into float positions", false, file, dir / "repo-float", n);
    failures += Run("E57 into double positions", true, file, dir / "repo-double", n);
    std::printf("peak resident memory: %llu KiB\n", static_cast<unsigned long long>(zubbench::PeakResidentKiB()));
    std::filesystem::remove_all(dir);
    return failures;
}
