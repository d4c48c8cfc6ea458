// Fuzz target of the LAS/LAZ reader: the input is a file; its header, variable-length records and
// every point are read, serially, then once more from a few seeked positions.
#include <memory>

#include "formats/las/las_reader.h"
#include "fuzz_support.h"

namespace {

std::unique_ptr<LASreader> Open(const std::filesystem::path& path) {
    LASreadOpener opener;
    opener.set_file_name(path.c_str());
    opener.set_decode_threads(1);
    return std::unique_ptr<LASreader>(opener.open());
}

// Touches the fields a caller reads, so that a value decoded from damage is used, not only stored.
uint64_t Consume(const LASpoint& p) {
    return static_cast<uint64_t>(p.get_X()) ^ p.get_intensity() ^ p.get_extended_classification() ^
           p.wavepacket.getOffset() ^ (p.num_extra_bytes ? p.extra_bytes[p.num_extra_bytes - 1] : 0) ^
           static_cast<uint64_t>(p.get_gps_time() != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = zubfuzz::WriteScratchFile("input.laz", data, size);
    std::unique_ptr<LASreader> reader = Open(path);
    if (!reader) return 0;
    volatile uint64_t sink = reader->header.number_attributes;
    if (const LASvlr_geo_keys* keys = reader->header.vlr_geo_keys)
        for (int i = 0; i < keys->number_of_keys; ++i) sink = sink + reader->header.vlr_geo_key_entries[i].value_offset;
    while (reader->read_point()) sink = sink + Consume(reader->point);
    const int64_t n = reader->npoints;
    for (int64_t index : {n - 1, n / 2, int64_t{0}}) {
        if (index < 0 || !reader->seek(index)) continue;
        if (reader->read_point()) sink = sink + Consume(reader->point);
    }
    reader->close();
    return 0;
}
