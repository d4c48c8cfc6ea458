#pragma once
// Peak resident memory of this process so far (VmHWM of /proc/self/status), in KiB; 0 when unknown.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zubbench {

inline uint64_t PeakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace zubbench
