// LAS importer benchmark: imports LAS and LAZ fixtures through the import driver into a cloud's
// input buffer, each file a number of times into a fresh repository (the builder's intake dumps
// the batches to its raw stream; the build itself is not run). Prints points per second per
// file, for the default byte budget, and the peak resident memory.
//
//   las_importer_bench <repeats> <work dir> [fixtures dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "importers/las_importer.h"
#include "support/process.h"

namespace {

// One import of `file` into a fresh repository; the points appended, or 0 on failure.
uint64_t ImportOnce(const std::filesystem::path& file, const std::filesystem::path& repo) {
    std::filesystem::remove_all(repo);
    std::filesystem::create_directories(repo);
    ZubPCLASImporter importer;
    ZubPCLocalStorage storage(JexUnicodeString(file.parent_path().string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString(file.filename().string())));
    std::unique_ptr<ZubPCAcceleratorImpl> impl(CreateAcceleratorImpl(0));
    impl->AttachDataRepository(std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(repo.string()), true));
    ZubPCInputBuffer* buffer = nullptr;
    if (FAILED(impl->CreateInputBuffer(buffer))) return 0;
    ZubPCImportObserver observer;
    const HRESULT hr = importer.Import(impl.get(), buffer, &observer, nullptr);
    uint64_t points = 0;
    if (SUCCEEDED(hr)) importer.GetPointCount(points);
    return points;
}

int Run(const std::filesystem::path& file, const std::filesystem::path& repo, unsigned repeats) {
    uint64_t points = 0;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < repeats; ++i) {
        const uint64_t n = ImportOnce(file, repo);
        if (n == 0) {
            std::printf("%-24s failed\n", file.filename().string().c_str());
            return 1;
        }
        points += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-24s %10.0f points/s  (%llu points in %.3f s)\n", file.filename().string().c_str(),
                points / seconds, static_cast<unsigned long long>(points), seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <repeats> <work dir> [fixtures dir]\n", argv[0]);
        return 2;
    }
    const unsigned repeats = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const std::filesystem::path dir = argv[2];
    const std::filesystem::path fixtures =
        argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::path(ZUBPC_DEFAULT_FIXTURES_DIR) / "las";
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    int failures = 0;
    for (const char* name : {"autzen_trim.las", "autzen_trim.laz", "rand1_6.las", "simple1_4.las"})
        failures += Run(fixtures / name, dir / "repo", repeats);
    std::printf("peak resident memory: %llu KiB\n", static_cast<unsigned long long>(zubbench::PeakResidentKiB()));
    std::filesystem::remove_all(dir);
    return failures;
}
