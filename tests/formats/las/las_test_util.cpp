#include "las_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "formats/las/las_file.h"
#include "support/test_support.h"

namespace lastest {

FileRead ReadWholeFile(const std::filesystem::path& path, unsigned threads) {
    FileRead out;
    LASreadOpener opener;
    opener.set_file_name(path.c_str());
    opener.set_decode_threads(threads);
    std::unique_ptr<LASreader> reader(opener.open());
    if (!reader) {
        out.error = opener.get_error();
        return out;
    }
    out.opened = true;
    out.versionMinor = reader->header.version_minor;
    out.pointFormat = reader->header.point_data_format;
    out.recordLength = reader->header.point_data_record_length;
    out.npoints = reader->npoints;
    while (reader->read_point())
        out.records.insert(out.records.end(), reader->point.record(), reader->point.record() + out.recordLength);
    if (reader->has_error()) out.error = reader->get_error();
    reader->close();
    return out;
}

LazLayout ReadLazLayout(const std::filesystem::path& path) {
    LazLayout out;
    zublas::LasFile f;
    std::string error;
    LASheader h;
    if (!f.open(path.string(), error) || !h.read(f, error) ||
        !zublas::ReadLazChunks(f, h, h.get_number_of_point_records(), out.chunks, error)) {
        ADD_FAILURE() << path << ": " << error;
        return out;
    }
    out.recordLength = h.point_data_record_length;
    return out;
}

std::filesystem::path CopyFixture(const std::string& fixture, const std::filesystem::path& dir) {
    auto src = zubtest::FixturePath(fixture);
    auto dst = dir / src.filename();
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dst, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return dst;
}

void Patch(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << file;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
}

std::vector<uint8_t> LittleEndian(uint64_t value, int bytes) {
    std::vector<uint8_t> v;
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return v;
}

}  // namespace lastest
