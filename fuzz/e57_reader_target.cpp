// Fuzz target of the E57 reader: the input is a file. It is read as it is, which mostly exercises
// the page checksums, and then with every page checksum made to match its page, so that damage
// reaches the header, XML, section and packet parsers. Every scan's points and every image's bytes
// are read; a damaged file must end in an E57Exception, nothing else.
#include <vector>

#include "formats/e57/e57_test_support.h"
#include "formats/e57/e57_test_writer.h"
#include "fuzz_support.h"

namespace {

void ReadEverything(const std::filesystem::path& path) {
    try {
        e57test::ReadEverything(path.string());
    } catch (const e57::E57Exception&) {
        // the answer to a damaged file
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadEverything(zubfuzz::WriteScratchFile("input.e57", data, size));
    std::vector<uint8_t> refreshed(data, data + size);
    e57test::RefreshChecksums(refreshed);
    ReadEverything(zubfuzz::WriteScratchFile("refreshed.e57", refreshed.data(), refreshed.size()));
    return 0;
}
