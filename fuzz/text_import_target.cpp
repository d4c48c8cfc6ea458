// Fuzz target of the text import road: the input is a text point file, imported into a new cloud
// once as each text format the file analyser and the ASCII importer know (ASC, XYZ, OBJ, PTX, PTS),
// so that every seed exercises every parser. An import ends with a result code, never a crash.
#include <memory>
#include <system_error>

#include "cloud/point_cloud.h"
#include "core/observers.h"
#include "fuzz_support.h"
#include "host/math_box.h"
#include "importers/importer.h"

namespace {

void ImportAs(const char* extension, const uint8_t* data, size_t size) {
    const auto file = zubfuzz::WriteScratchFile(std::string("input.") + extension, data, size);
    const auto repository = zubfuzz::ScratchDirectory() / "repository";
    std::error_code ec;
    std::filesystem::remove_all(repository, ec);
    std::filesystem::create_directories(repository);
    {
        ZubPointCloud cloud(0);
        if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(repository.string())))) return;
        cloud.GetSettings().SetSkipPointSize(true);  // point sizes need the point operators
        std::unique_ptr<ZubPCImporter> importer(cloud.CreateImporter(JexUnicodeString(file.string()), JexUnicodeString()));
        if (!importer) return;
        ZubPCImportObserver importObserver;
        ZubPCBuilderObserver builderObserver;
        if (SUCCEEDED(cloud.Import(*importer, &importObserver, &builderObserver))) {
            JexMathBox box;
            cloud.GetBoundingBox(box);
            volatile uint64_t sink = cloud.GetPointCount() + cloud.GetNodeCount();
            (void)sink;
        }
    }
    std::filesystem::remove_all(repository, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zubfuzz::UseFewThreads();
    for (const char* extension : {"asc", "xyz", "obj", "ptx", "pts"}) ImportAs(extension, data, size);
    return 0;
}
