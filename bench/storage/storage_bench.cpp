// Throughput of the file, block-split and memory-mapped streams: sequential writes and reads in
// chunks, and line reads. Usage: storage_bench [MiB] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file_streams.h"
#include "core/mapped_file_streams.h"
#include "core/splitted_file_streams.h"
#include "host/uuid.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<bool()>& body, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* label, uint64_t bytes, double seconds, bool ok) {
    std::printf("%-52s %8.1f MiB/s%s\n", label, bytes / seconds / (1 << 20), ok ? "" : "  (FAILED)");
}

bool WriteAll(ZubPCStream& stream, uint64_t total, uint64_t chunk) {
    std::vector<char> data(chunk, 'x');
    for (uint64_t done = 0; done < total; done += chunk) {
        if (stream.Write(data.data(), chunk) != static_cast<int64_t>(chunk)) return false;
    }
    return stream.Flush() >= 0;
}

bool ReadAll(ZubPCInputStream& stream, uint64_t total, uint64_t chunk) {
    std::vector<char> data(chunk);
    uint64_t done = 0;
    for (int64_t r; done < total && (r = stream.Read(data.data(), chunk)) > 0;) done += static_cast<uint64_t>(r);
    return done == total;
}

bool WriteLines(ZubPCStream& stream, uint64_t total) {
    const std::string line = "1234.5678 2345.6789 3456.7890 255 255 255\n";
    for (uint64_t done = 0; done < total; done += line.size()) {
        if (stream.Write(line.data(), line.size()) != static_cast<int64_t>(line.size())) return false;
    }
    return stream.Flush() >= 0;
}

bool ReadLines(ZubPCInputStream& stream, uint64_t total) {
    char buffer[256];
    uint64_t done = 0;
    for (int64_t r; (r = stream.ReadLine(buffer, sizeof buffer)) > 0;) done += static_cast<uint64_t>(r);
    return done >= total;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path dir = base / ("zubpc-storage-bench-" + JexUuid().ToString());
    fs::create_directories(dir);
    const uint64_t total = mib << 20;
    std::printf("command: %s %llu %s\n", argv[0], static_cast<unsigned long long>(mib), base.c_str());
    bool ok = false;

    for (uint64_t chunk : {uint64_t{4096}, uint64_t{1} << 20}) {
        const std::string tag = " (" + std::to_string(chunk >> 10) + " KiB chunks)";
        {
            ZubPCSTLFileOutputStream out(dir / "file");
            const double s = Seconds([&] { return out.Truncate() >= 0 && WriteAll(out, total, chunk); }, ok);
            Report(("file write" + tag).c_str(), total, s, ok && out.Close() >= 0);
        }
        {
            ZubPCSTLFileInputStream in(dir / "file");
            const double s = Seconds([&] { return ReadAll(in, total, chunk); }, ok);
            Report(("file read" + tag).c_str(), total, s, ok);
        }
        {
            ZubPCMappedFileInputStream in(dir / "file");
            const double s = Seconds([&] { return ReadAll(in, total, chunk); }, ok);
            Report(("mapped read" + tag).c_str(), total, s, ok);
        }
        fs::remove_all(dir / "blocks");
        fs::create_directories(dir / "blocks");
        {
            ZubPCSplittedFileOutputStream out(dir / "blocks", 16 << 20);
            const double s = Seconds([&] { return WriteAll(out, total, chunk); }, ok);
            Report(("block-split write, 16 MiB blocks" + tag).c_str(), total, s, ok && out.Close() >= 0);
        }
        {
            ZubPCSplittedFileInputStream in(dir / "blocks", 16 << 20);
            const double s = Seconds([&] { return ReadAll(in, total, chunk); }, ok);
            Report(("block-split read" + tag).c_str(), total, s, ok);
        }
    }
    {
        ZubPCSTLFileOutputStream out(dir / "lines");
        const double s = Seconds([&] { return WriteLines(out, total); }, ok);
        Report("file write of text lines", total, s, ok);
    }
    {
        ZubPCSTLFileInputStream in(dir / "lines");
        const double s = Seconds([&] { return ReadLines(in, total); }, ok);
        Report("file line reads", total, s, ok);
    }
    fs::remove_all(dir);
    return 0;
}
