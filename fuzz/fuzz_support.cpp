#include "fuzz_support.h"

#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zubfuzz {

namespace {

class Scratch {
public:
    Scratch() {
        m_path = std::filesystem::temp_directory_path() / ("zubfuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_path);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace

const std::filesystem::path& ScratchDirectory() {
    static Scratch scratch;
    return scratch.path();
}

void UseFewThreads() { static tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2); }

std::filesystem::path WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::filesystem::path path = ScratchDirectory() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // A target that cannot write its input would test nothing: that is a broken setup, not a finding.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace zubfuzz
