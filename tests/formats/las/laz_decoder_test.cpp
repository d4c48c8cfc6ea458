// Compressed files decode to exactly the records of their uncompressed twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <tuple>

#include "formats/las/laz_chunk_decoder.h"
#include "las_test_util.h"
#include "support/test_support.h"

namespace {

using lastest::ReadWholeFile;

struct Twin {
    const char* las;
    const char* laz;
    bool sameOrder;
};

const Twin kTwins[] = {
    {"las/point10-1.0.las", "las/point10-1.0.laz", true},
    {"las/point10.las", "las/point10.las.laz", true},
    {"las/point-time.las", "las/point-time.las.laz", true},
    {"las/point-color.las", "las/point-color.las.laz", true},
    {"las/point-color-time.las", "las/point-color-time.las.laz", true},
    {"las/1815.las", "las/1815.laz", true},
    {"las/extrabytes.las", "las/extrabytes.laz", true},
    {"las/no-points-1.3.las", "las/no-points-1.3.laz", true},
    {"las/autzen_trim.las", "las/autzen_trim.laz", true},
    {"las/simple.las", "las/simple.laz", true},
    {"las/1_4_w_evlr.las", "las/1_4_w_evlr.laz", true},
    {"las/simple.las", "las/simple.copc.laz", false},
    // The scanner channel switches inside the chunk: every layer follows it.
    {"las/ch_rgb_f7.las", "las/ch_rgb_f7.laz", true},
    {"las/ch_eb_f8.las", "las/ch_eb_f8.laz", true},
    {"las/ch_wave_f10.las", "las/ch_wave_f10.laz", true},
};

class LazTwinTest : public ::testing::TestWithParam<Twin> {};

// What a point means, independent of the record format and the coordinate offsets.
using PointKey = std::tuple<long long, long long, long long, int, int, int, int, double, int, int, int>;

std::vector<PointKey> SortedPointKeys(const std::filesystem::path& path) {
    std::vector<PointKey> keys;
    LASreadOpener opener;
    opener.set_file_name(path.c_str());
    std::unique_ptr<LASreader> reader(opener.open());
    EXPECT_TRUE(reader) << opener.get_error();
    if (!reader) return keys;
    while (reader->read_point()) {
        const LASpoint& p = reader->point;
        keys.emplace_back(std::llround(p.get_x() * 100), std::llround(p.get_y() * 100), std::llround(p.get_z() * 100),
                          p.intensity, p.extended_return_number, p.extended_number_of_returns,
                          p.extended_classification, p.gps_time, p.rgb[0], p.rgb[1], p.rgb[2]);
    }
    EXPECT_FALSE(reader->has_error()) << reader->get_error();
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST_P(LazTwinTest, DecodesToTheRecordsOfItsUncompressedTwin) {
    const Twin& t = GetParam();
    auto las = ReadWholeFile(zubtest::FixturePath(t.las));
    ASSERT_TRUE(las.opened && las.error.empty()) << las.error;
    if (t.sameOrder) {
        for (unsigned threads : {1u, 0u}) {
            SCOPED_TRACE(threads);
            auto laz = ReadWholeFile(zubtest::FixturePath(t.laz), threads);
            ASSERT_TRUE(laz.opened && laz.error.empty()) << laz.error;
            ASSERT_EQ(laz.npoints, las.npoints);
            ASSERT_EQ(laz.recordLength, las.recordLength);
            ASSERT_EQ(laz.records.size(), las.records.size());
            for (size_t i = 0; i < las.records.size(); ++i)
                ASSERT_EQ(laz.records[i], las.records[i]) << "first difference in point " << i / las.recordLength
                                                           << ", byte " << i % las.recordLength;
        }
        return;
    }
    // A reordered twin in another point format and with other offsets: the same points as a multiset.
    auto a = SortedPointKeys(zubtest::FixturePath(t.las));
    auto b = SortedPointKeys(zubtest::FixturePath(t.laz));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LazTwinTest, ::testing::ValuesIn(kTwins), [](const auto& info) {
    std::string name = info.param.laz;
    name = name.substr(4);
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace

namespace {

// Every item decoder, including those no fixture uses, run over random bytes: the decoder
// must stay inside its buffers and end with records or an error (checked under ASan).
struct ItemList {
    const char* name;
    uint16_t compressor;
    std::vector<LASitem> items;
};

std::vector<ItemList> AllItemLists() {
    std::vector<ItemList> lists;
    for (uint16_t v : {1, 2})
        lists.push_back({v == 1 ? "PointwiseV1" : "PointwiseV2", 2,
                         {{6, 20, v}, {7, 8, v}, {8, 6, v}, {9, 29, v}, {0, 5, v}}});
    for (uint16_t v : {3, 4}) {
        lists.push_back({v == 3 ? "LayeredRgbV3" : "LayeredRgbV4", 3, {{10, 30, v}, {11, 6, v}, {14, 3, v}}});
        lists.push_back({v == 3 ? "LayeredNirWaveV3" : "LayeredNirWaveV4", 3,
                         {{10, 30, v}, {12, 8, v}, {13, 29, v}, {14, 2, v}}});
    }
    return lists;
}

class LazItemRobustnessTest : public ::testing::TestWithParam<ItemList> {};

TEST_P(LazItemRobustnessTest, RandomChunkBytesNeverEscapeTheBuffers) {
    const ItemList& list = GetParam();
    LAScompression z;
    z.compressor = list.compressor;
    z.items = list.items;
    uint16_t recordLength = 0;
    uint32_t layers = 0;
    for (const auto& it : z.items) {
        recordLength = static_cast<uint16_t>(recordLength + it.size);
        layers += it.type == 10 ? 9 : (it.type == 12 ? 2 : (it.type == 14 ? it.size : 1));
    }
    std::string error;
    ASSERT_TRUE(zublas::LazChunkDecoder::Check(z, recordLength, error)) << error;
    zublas::LazChunkDecoder decoder(z, recordLength);
    std::mt19937 rng(99);
    int decoded = 0;
    for (int round = 0; round < 30; ++round) {
        std::vector<uint8_t> chunk(recordLength);
        for (auto& b : chunk) b = static_cast<uint8_t>(rng());
        if (list.compressor == 3) {
            auto put = [&](uint32_t v) {
                for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<uint8_t>(v >> (8 * i)));
            };
            put(500);
            std::vector<uint32_t> sizes(layers);
            for (auto& s : sizes) s = rng() % 4 == 0 ? 0 : 64 + rng() % 512;
            for (auto s : sizes) put(s);
            for (auto s : sizes)
                for (uint32_t i = 0; i < s; ++i) chunk.push_back(static_cast<uint8_t>(rng()));
        } else {
            for (int i = 0; i < 4000; ++i) chunk.push_back(static_cast<uint8_t>(rng()));
        }
        const uint64_t points = 500;
        std::vector<uint8_t> out(points * recordLength);
        if (decoder.decode(chunk.data(), chunk.size(), points, out.data(), error))
            ++decoded;
        else
            EXPECT_FALSE(error.empty());
        std::vector<uint8_t> again(points * recordLength);
        std::string error2;
        bool ok2 = decoder.decode(chunk.data(), chunk.size(), points, again.data(), error2);
        EXPECT_EQ(ok2, error2.empty());
        if (ok2) {
            EXPECT_TRUE(again == out) << "decoding is not deterministic";
        }
    }
    RecordProperty("decoded", decoded);
}

INSTANTIATE_TEST_SUITE_P(Items, LazItemRobustnessTest, ::testing::ValuesIn(AllItemLists()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The unchunked pointwise layout: the one stream starts right at the point data, without the
// chunk table position. Built from a one-chunk file by dropping that position.
TEST(LazPointwise, UnchunkedStreamDecodesLikeItsChunkedTwin) {
    zubtest::TempDir dir;
    const auto source = zubtest::FixturePath("las/point-color-time.las.laz");
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    uint64_t data, table, record = 0;
    {
        LASreadOpener opener;
        opener.set_file_name(source.c_str());
        std::unique_ptr<LASreader> r(opener.open());
        ASSERT_TRUE(r && r->header.compression);
        data = r->header.offset_to_point_data;
        uint64_t pos = r->header.header_size;
        for (const auto& v : r->header.vlrs) {
            if (v.record_id == 22204) record = pos + 54;
            pos += 54 + v.record_length_after_header;
        }
    }
    ASSERT_NE(record, 0u);
    table = 0;
    for (int i = 0; i < 8; ++i) table |= static_cast<uint64_t>(bytes[data + i]) << (8 * i);
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<long>(data));
    out.insert(out.end(), bytes.begin() + static_cast<long>(data + 8), bytes.begin() + static_cast<long>(table));
    out[record] = 1;  // compressor: pointwise, one stream
    out[record + 1] = 0;
    auto file = dir / "pointwise.laz";
    {
        std::ofstream o(file, std::ios::binary);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    auto expected = ReadWholeFile(zubtest::FixturePath("las/point-color-time.las"));
    auto got = ReadWholeFile(file);
    ASSERT_TRUE(got.opened && got.error.empty()) << got.error;
    EXPECT_TRUE(got.records == expected.records);
}

}  // namespace
