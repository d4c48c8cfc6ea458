#pragma once
// Shared pieces of the fuzz targets: the entry point every target defines, and a scratch directory
// of the process where a target writes its input as a file (the readers open files by name).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The entry point of a target: libFuzzer calls it, and so does the replay program of the test runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zubfuzz {

// A directory of this process under the system's temporary directory, removed when it ends.
const std::filesystem::path& ScratchDirectory();

// Keeps oneTBB to two threads in this process: a fuzzer runs one input at a time, and starting a
// pool of workers for every small build would cost more than the build itself.
void UseFewThreads();

// Writes the bytes to a file of the scratch directory and answers its path.
std::filesystem::path WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

}  // namespace zubfuzz
