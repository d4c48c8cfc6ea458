// Reads of a remote block-split file through the cached block-split storage and the K2P adapter,
// against the loopback K2P service: cold sequential reads and reads ahead, warm rereads beside the
// local block-split read of the same cache, and the size round trip.
// Usage: remote_bench [MiB] [http|https]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/splitted_file_streams.h"
#include "host/environment.h"
#include "remote/cloud_splitted_storage.h"
#include "remote/k2p_service_adapter.h"
#include "remote/k2p_test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kChunk = kMiB;

double Seconds(const std::function<bool()>& body, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the body and prints its throughput over `bytes`.
void Measure(const std::string& label, uint64_t bytes, const std::function<bool()>& body) {
    bool ok = false;
    const double seconds = Seconds(body, ok);
    std::printf("%-56s %8.1f MiB/s%s\n", label.c_str(), bytes / seconds / kMiB, ok ? "" : "  (FAILED)");
}

bool ReadAll(ZubPCInputStream& stream, const std::string& expected) {
    std::vector<char> chunk(kChunk);
    uint64_t done = 0;
    bool same = true;
    for (int64_t r; done < expected.size() && (r = stream.Read(chunk.data(), kChunk)) > 0; done += static_cast<uint64_t>(r))
        same = same && std::equal(chunk.begin(), chunk.begin() + r, expected.begin() + static_cast<std::ptrdiff_t>(done));
    if (!same || done != expected.size())
        std::printf("  read stopped at byte %llu of %llu%s\n", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(expected.size()), same ? "" : ", bytes differ");
    return same && done == expected.size();
}

bool ReadAhead(ZubPCInputStream& stream, const std::string& expected) {
    std::vector<char> all(expected.size());
    uint64_t count = 0;
    if (FAILED(stream.ReadAsync(all.size(), all.data(), &count)) || FAILED(stream.WaitForReadAsync())) return false;
    return count == expected.size() && std::equal(all.begin(), all.end(), expected.begin());
}

std::unique_ptr<ZubPCCloudSplittedStorageWithCache> NewStorage(const std::string& baseURL, const fs::path& cache,
                                                               uint64_t blockBytes) {
    fs::remove_all(cache);
    return std::make_unique<ZubPCCloudSplittedStorageWithCache>(new ZubK2PCloudStorageServiceAdapter("", baseURL, ""),
                                                                JexUnicodeString(cache.string()), blockBytes);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const bool tls = argc <= 2 || std::string(argv[2]) != "http";
    std::printf("command: %s %llu %s\n", argv[0], static_cast<unsigned long long>(mib), tls ? "https" : "http");

    auto data = std::make_shared<std::string>(mib * kMiB, '\0');
    std::mt19937_64 gen(5);
    for (size_t i = 0; i + 8 <= data->size(); i += 8) {
        const uint64_t v = gen();
        std::memcpy(data->data() + i, &v, 8);
    }
    zubtest::K2PTestServer::Options options;
    options.tls = tls;
    options.keepAlive = true;
    zubtest::K2PTestServer server(options);
    const fs::path cache = fs::path(JexGetTempDirectory()) / ("zubpc-remote-bench-" + std::to_string(::getpid()));
    for (const uint64_t blockMiB : {4ull, 20ull}) {
        const std::string name = "S" + std::to_string(blockMiB);
        server.AddMemoryFile(name, data, blockMiB * kMiB);
        const std::string blocks = std::to_string(blockMiB) + " MiB blocks";

        auto storage = NewStorage(server.BaseURL(), cache, blockMiB * kMiB);
        std::unique_ptr<ZubPCInputStream> in(storage->CreateInputStream(JexUnicodeString(name)));
        Measure("cold sequential read, " + blocks, data->size(), [&] { return in && ReadAll(*in, *data); });
        std::unique_ptr<ZubPCInputStream> warm(storage->CreateInputStream(JexUnicodeString(name)));
        Measure("warm reread, " + blocks, data->size(), [&] { return warm && ReadAll(*warm, *data); });
        ZubPCSplittedFileInputStream local(cache / name, blockMiB * kMiB);
        Measure("local block-split read of the cache, " + blocks, data->size(), [&] { return ReadAll(local, *data); });
        in.reset();
        warm.reset();

        storage = NewStorage(server.BaseURL(), cache, blockMiB * kMiB);
        std::unique_ptr<ZubPCInputStream> ahead(storage->CreateInputStream(JexUnicodeString(name)));
        Measure("cold read ahead (one asynchronous read), " + blocks, data->size(),
                [&] { return ahead && ReadAhead(*ahead, *data); });
        ahead.reset();
        storage.reset();
    }
    ZubK2PCloudStorageServiceAdapter adapter("", server.BaseURL(), "");
    const int rounds = 200;
    uint64_t size = 0;
    bool ok = false;
    const double seconds = Seconds(
        [&] {
            for (int i = 0; i < rounds; ++i)
                if (FAILED(adapter.GetSize("S4", size)) || size != data->size()) return false;
            return true;
        },
        ok);
    std::printf("%-56s %8.3f ms%s\n", "size round trip", seconds * 1000 / rounds, ok ? "" : "  (FAILED)");
    fs::remove_all(cache);
    return 0;
}
