#include "host/environment.h"

#include <malloc.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

std::optional<std::string> JexGetEnv(const char* name) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string JexGetTempDirectory() {
    if (auto t = JexGetEnv("TMPDIR"); t && !t->empty()) return *t;
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

namespace {

uint64_t ReadMemAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024u;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

// The memory limit of this process's cgroup (v2 or v1), or 0 when there is none.
uint64_t ReadCgroupLimit() {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        std::string text;
        if (!(in >> text) || text == "max") continue;
        char* end = nullptr;
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (end && *end == '\0' && v > 0 && v < (1ull << 62)) return v;
    }
    return 0;
}

}  // namespace

uint64_t JexGetAvailablePhysicalMemory() {
    uint64_t avail = ReadMemAvailable();
    uint64_t limit = ReadCgroupLimit();
    if (limit != 0 && (avail == 0 || limit < avail)) avail = limit;
    return avail;
}

namespace JexThreads {
unsigned GetProcessorsNumber() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1u;
}
}  // namespace JexThreads

void JexReleaseFreeMemory() { malloc_trim(0); }
