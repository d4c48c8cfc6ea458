// Fuzz target of attaching a repository whose index or one of whose container streams is damaged.
// A small sound repository is built once per process; each input names one of its streams and how
// to damage it, the damaged copy is attached and its cloud walked. Attaching must answer a code (or
// a cloud that reads), never crash, hang or allocate without bound.
//
// Input: byte 0 chooses the stream (the repository's files in name order); bytes 1 to 4 give a new
// length, little-endian (0xFFFFFFFF keeps it, other values are taken modulo twice the length plus
// one, so the stream is cut or extended with zeros); then records of five bytes, a 32-bit offset
// (modulo the length) and the byte stored there.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "cloud/point_cloud.h"
#include "cloud/point_cloud_node.h"
#include "core/observers.h"
#include "fuzz_support.h"
#include "host/math_box.h"
#include "importers/importer.h"

namespace fs = std::filesystem;

namespace {

// Points of a few dozen leaves with an intensity and a colour, always the same.
void WritePoints(const fs::path& file) {
    std::ofstream out(file);
    uint32_t state = 12345;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < 3000; ++i)
        out << (next() % 100000) * 1e-3 << ' ' << (next() % 100000) * 1e-3 << ' ' << (next() % 10000) * 1e-3 << ' '
            << next() % 1000 << ' ' << next() % 256 << ' ' << next() % 256 << ' ' << next() % 256 << '\n';
}

// The sound repository's streams, kept in memory: each input writes a copy of them. (Copying the
// files with the file system's copy would fail now and then: libFuzzer's timer signals interrupt it.)
struct Template {
    std::vector<std::pair<fs::path, std::vector<uint8_t>>> streams;  // in name order
};

std::vector<uint8_t> ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const Template& SoundRepository() {
    static const Template sound = [] {
        Template t;
        const fs::path directory = zubfuzz::ScratchDirectory() / "sound";
        fs::create_directories(directory);
        const fs::path points = zubfuzz::ScratchDirectory() / "points.asc";
        WritePoints(points);
        {
            ZubPointCloud cloud(0);
            cloud.AttachLocalDataRepository(JexUnicodeString(directory.string()));
            cloud.GetSettings().SetSkipPointSize(true);
            cloud.GetSettings().SetMaxBuilderLeafPoints(100);
            std::unique_ptr<ZubPCImporter> importer(
                cloud.CreateImporter(JexUnicodeString(points.string()), JexUnicodeString()));
            ZubPCImportObserver importObserver;
            ZubPCBuilderObserver builderObserver;
            // Without a sound repository every input would test nothing.
            if (!importer || FAILED(cloud.Import(*importer, &importObserver, &builderObserver))) std::abort();
        }
        for (const auto& e : fs::directory_iterator(directory))
            if (e.is_regular_file()) t.streams.emplace_back(e.path().filename(), ReadAll(e.path()));
        std::sort(t.streams.begin(), t.streams.end());
        return t;
    }();
    return sound;
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes, const uint8_t* data, size_t size) {
    if (size >= 5 && Le32(data + 1) != 0xFFFFFFFFu)
        bytes.resize(Le32(data + 1) % (2 * static_cast<uint64_t>(bytes.size()) + 1), 0);
    for (size_t r = 5; r + 5 <= size && !bytes.empty(); r += 5) bytes[Le32(data + r) % bytes.size()] = data[r + 4];
    return bytes;
}

// Reads what a client reads of a cloud that attached.
void Walk(const ZubPointCloud& cloud) {
    volatile uint64_t sink = cloud.GetPointCount() + cloud.GetAllUpdateIterationPointCount();
    JexMathBox box;
    cloud.GetBoundingBox(box);
    for (const std::string& name : cloud.GetMetaDataName()) sink = sink + cloud.GetMetaDataSize(name.c_str());
    const uint64_t nodes = std::min<uint64_t>(cloud.GetNodeCount(), 4096);
    for (uint64_t id = 0; id < nodes; ++id) {
        const ZubPointCloudNode node = cloud.GetNode(id);
        if (!node.IsValid()) continue;
        double lo[3], hi[3];
        node.GetBoundingBox(lo, hi);
        ZubPointCloudNode children[8];
        node.GetChildren(children);
        sink = sink + node.GetClusterPoints() + node.GetCode();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zubfuzz::UseFewThreads();
    const Template& sound = SoundRepository();
    const fs::path copy = zubfuzz::ScratchDirectory() / "attached";
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::create_directories(copy);
    const size_t damaged = size ? data[0] % sound.streams.size() : 0;
    for (size_t i = 0; i < sound.streams.size(); ++i) {
        const auto& [name, bytes] = sound.streams[i];
        WriteAll(copy / name, i == damaged ? Damaged(bytes, data, size) : bytes);
    }
    {
        ZubPointCloud cloud(0);
        if (SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(copy.string())))) Walk(cloud);
    }
    fs::remove_all(copy, ec);
    return 0;
}
