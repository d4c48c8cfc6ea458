#pragma once
// Shared helpers of the LAS reader tests: whole-file reads as record bytes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/las/las_reader.h"
#include "formats/las/laz_chunk_decoder.h"

namespace lastest {

struct FileRead {
    bool opened = false;
    std::string error;          // open or read failure
    uint8_t versionMinor = 0;
    uint8_t pointFormat = 0;
    uint16_t recordLength = 0;
    int64_t npoints = 0;
    std::vector<uint8_t> records;  // every record read, back to back
};

// Opens the file with the given decoding threads (0 = all) and reads every point.
FileRead ReadWholeFile(const std::filesystem::path& path, unsigned threads = 0);

// The record length and the chunks of a LAZ file, from its header and chunk table; a file whose
// table cannot be read fails the calling test.
struct LazLayout {
    uint16_t recordLength = 0;
    std::vector<zublas::LazChunk> chunks;
};
LazLayout ReadLazLayout(const std::filesystem::path& path);

// Copies a fixture into dir under name, for tests that damage it.
std::filesystem::path CopyFixture(const std::string& fixture, const std::filesystem::path& dir);

// Overwrites bytes of a file at an offset.
void Patch(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes);

std::vector<uint8_t> LittleEndian(uint64_t value, int bytes);

}  // namespace lastest
