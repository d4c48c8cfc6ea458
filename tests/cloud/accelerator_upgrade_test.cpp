// Repositories of older releases, whose accelerator tables hold single-precision boxes (record kinds
// 1 and 2), open with tables of kinds 3 and 4 whose boxes are recomputed from the points.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/accelerator_node_records.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/stream_locks.h"
#include "core/update_records.h"
#include "core/data_repository.h"
#include "core/repository_migration.h"
#include "core/result_codes.h"
#include "importers/importer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened yields an empty vector and no error, so callers check the size or
// content they expect.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation replaces the former content, and the stream closes on return, so a ReadFile or an
// attachment that follows sees the new bytes.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stored width is that of T, so callers name the type when a literal would otherwise be
// written as an int: Put<uint16_t>(out, 20) appends two bytes, 20 and 0.
template <typename T>
void Put(Bytes& out, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the test machine is little-endian, like the stored layouts
    out.insert(out.end(), b, b + sizeof(T));
}

// Copies through memcpy because the offsets used here, such as 65 or 3, are not aligned. There is
// no bounds check: at + sizeof(T) must not exceed in.size().
template <typename T>
T Get(const Bytes& in, size_t at) {
    T v;
    std::memcpy(&v, in.data() + at, sizeof(T));
    return v;
}

// One record of the index. On disk the type and a 32-bit payload size come first, 8 bytes that are
// not part of `payload`.
struct Chunk {
    uint32_t type;
    Bytes payload;
};

// The index as its header bytes and its chunk records.
struct Index {
    Bytes head;
    std::vector<Chunk> chunks;

    // Splits a complete index file. The sizes stored in the bytes are followed as they stand, so
    // the input has to be an index that was fully written.
    static Index Parse(const Bytes& bytes) {
        Index index;
        // The header is 67 fixed bytes plus a variable part whose length is the 16-bit value at
        // offset 65: a value of 10 puts the first chunk at byte 77.
        const size_t headSize = 67 + Get<uint16_t>(bytes, 65);
        index.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headSize));
        // Stops when fewer than the 8 bytes of a chunk's type and size remain. A chunk at 77 with
        // a payload of 30 is followed by the next at 77 + 8 + 30 = 115.
        for (size_t at = headSize; at + 8 <= bytes.size();) {
            const uint32_t type = Get<uint32_t>(bytes, at);
            const uint32_t size = Get<uint32_t>(bytes, at + 4);
            index.chunks.push_back({type, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + size))});
            at += 8 + size;
        }
        return index;
    }
    // The inverse of Parse. Sizes are taken from the payloads, so a test may replace a payload
    // with one of another length without further bookkeeping.
    Bytes Write() const {
        Bytes out = head;
        for (const Chunk& c : chunks) {
            Put(out, c.type);
            Put(out, static_cast<uint32_t>(c.payload.size()));
            out.insert(out.end(), c.payload.begin(), c.payload.end());
        }
        return out;
    }
    bool Has(uint32_t type) const {
        for (const Chunk& c : chunks) {
            if (c.type == type) return true;
        }
        return false;
    }
};

// Chunk type under which a freshly built index describes its accelerator table; SetUp looks it up
// and WriteLegacy replaces it.
constexpr uint32_t kCurrentAccel = 0x60000;
// Chunk type that WriteLegacy leaves out of the older index.
constexpr uint32_t kIterations = 0x30000000;
// Serves both as the file name of the legacy table and as the name stored in its index chunk; the
// two must agree for the table to be found.
constexpr const char* kLegacyTable = "DEF_OCTREE_ACCEL";

struct NodeBox {
    double min[3], max[3];
    uint64_t first, count;
    // Compares the boxes bit by bit, with no tolerance: a box that went through single precision
    // and back would differ, and so would 0.0 and -0.0.
    bool operator==(const NodeBox& o) const {
        return std::memcmp(min, o.min, sizeof min) == 0 && std::memcmp(max, o.max, sizeof max) == 0 &&
               first == o.first && count == o.count;
    }
};

// Every node of the shown version, by id: its box and point range.
std::map<uint64_t, NodeBox> Nodes(ZubPointCloud& cloud) {
    std::map<uint64_t, NodeBox> out;
    // Walks the tree with an explicit stack. The visiting order does not matter, as the result is
    // keyed by node id.
    std::vector<ZubPointCloudNode> stack{cloud.GetRootNode()};
    while (!stack.empty()) {
        ZubPointCloudNode n = stack.back();
        stack.pop_back();
        // Absent children are pushed along with the present ones below and are dropped here.
        if (!n.IsValid()) continue;
        NodeBox b{};
        n.GetBoundingBox(b.min, b.max);
        b.first = n.GetFirstPoint();
        b.count = n.GetClusterPoints();
        out[n.GetId()] = b;
        ZubPointCloudNode children[8];
        if (n.GetChildren(children)) stack.insert(stack.end(), std::begin(children), std::end(children));
    }
    return out;
}

// A listing of every file of the directory with its bytes.
std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
    // Keys are paths relative to `dir`, so comparing two snapshots finds added, removed and
    // altered files alike. Directories themselves are not recorded.
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    }
    return out;
}

// SetUp builds a real repository and keeps its boxes and node records; WriteLegacy then rewrites
// that repository on disk as an older one, which the tests attach. WriteLegacy consumes the
// current table and its index chunk, so a second call within one test needs Keep beforehand and
// Restore in between.
class LegacyUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        // A cloud built by this release: the source of the legacy tables written below.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.f, 100.f);
        {
            // The enclosing block closes the stream, so the points are flushed to disk before the
            // import reads them.
            std::ofstream xyz(src.path() / "points.xyz");
            for (int i = 0; i < 4000; ++i) xyz << u(rng) << ' ' << u(rng) << ' ' << u(rng) * 0.1f << '\n';
        }
        ZubPointCloud cloud(0);
        // A new, empty directory answers S_FALSE; the tests below expect S_OK when they attach a
        // directory that already holds a repository.
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        // 4000 points in leaves of at most 300 need at least 14 leaves, which gives the tree the
        // inner nodes and child links that the tests rely on.
        cloud.GetSettings().SetMaxBuilderLeafPoints(300);
        std::unique_ptr<ZubPCImporter> importer(
            cloud.CreateImporter(JexUnicodeString((src.path() / "points.xyz").string()), JexUnicodeString("")));
        ASSERT_TRUE(importer);
        ASSERT_TRUE(SUCCEEDED(cloud.Import(*importer, nullptr, nullptr)));
        // Taken while the cloud is still attached; these are the boxes the builder computed,
        // against which the upgraded tables are compared.
        reference = Nodes(cloud);
        ASSERT_GT(reference.size(), 8u);
        // Detaches the cloud but leaves the files in place: the index and the table are read from
        // the directory right after.
        cloud.DestroyDataRepository();

        index = Index::Parse(ReadFile(repo.path() / "index"));
        for (const Chunk& c : index.chunks) {
            if (c.type == kCurrentAccel) {
                // Within this chunk's payload the node count is the 64-bit value at 3, the name
                // length the 16-bit value at 14, and the name starts at 20.
                const uint16_t nameLength = Get<uint16_t>(c.payload, 14);
                currentName.assign(c.payload.begin() + 20, c.payload.begin() + 20 + nameLength);
                nodeCount = Get<uint64_t>(c.payload, 3);
            }
        }
        // An empty name means that no chunk of the current type was found, and then nodeCount
        // would be 0 as well.
        ASSERT_FALSE(currentName.empty());
        const Bytes table = ReadFile(repo.path() / currentName);
        ASSERT_EQ(table.size(), nodeCount * 160);
        for (uint64_t i = 0; i < nodeCount; ++i) {
            ZubPCAcceleratorNodeFields f;
            // The records are decoded in file order, so a child index found in one of them can be
            // used directly as an index into `records`.
            ASSERT_TRUE(ReadAcceleratorNodeFields(5, table.data() + i * 160, 160, f));
            records.push_back(f);
        }
    }

    // Writes the table as `versions` copies of the built tree in record kind 1 or 2, the index of
    // an older release that selects it, and (kind 2) its per-version index records.
    void WriteLegacy(uint32_t kind, uint64_t versions) {
        // The two kinds differ by 32 bytes that lie before the depth field: 112 - 56 and 144 - 88
        // both leave 56 bytes from that field to the end of the record.
        const uint32_t size = kind == 1 ? 112 : 144;
        const uint32_t depthAt = kind == 1 ? 56 : 88;
        Bytes table;
        for (uint64_t v = 0; v < versions; ++v) {
            for (uint64_t i = 0; i < nodeCount; ++i) {
                ZubPCAcceleratorNodeFields f = records[i];
                // Boxes the conversion must not keep: every one of them is recomputed from the points.
                for (int a = 0; a < 3; ++a) f.min[a] = f.max[a] = 0;
                // Record i of copy v lands at v * nodeCount + i, so its own index and its child
                // links move by the same amount and stay within their copy. With 40 nodes, child 5
                // of copy 2 becomes 85. The NO_CHILD marker must not be shifted, or it would turn
                // into a link.
                f.ownIndex += v * nodeCount;
                for (uint64_t& c : f.child) {
                    if (c != ZubPCAcceleratorNodeFields::NO_CHILD) c += v * nodeCount;
                }
                ASSERT_TRUE(WriteAcceleratorNodeFields(kind, f, table));
                const uint32_t depth = i + 1 == nodeCount ? 0xFFFFFFFF : 0;  // the root is the last record
                // The record was just appended, so it starts at table.size() - size; the depth
                // field is overwritten in place there.
                std::memcpy(table.data() + table.size() - size + depthAt, &depth, 4);
            }
        }
        WriteFile(repo.path() / kLegacyTable, table);
        // With the current table gone, its boxes cannot reach the cloud: an attachment has the
        // legacy table and the points to work from.
        fs::remove(repo.path() / currentName);

        Bytes header;
        const std::string name = kLegacyTable;
        // The field order and widths are the stored layout. For kind 1 the record size lands at
        // offset 1 + 8 + 2 + 4 = 15, for kind 2 at 1 + 8 + 8 + 2 = 19.
        if (kind == 1) {
            Put<uint8_t>(header, 1);
            Put<uint64_t>(header, 0);
            Put<uint16_t>(header, 20);
            Put<uint32_t>(header, static_cast<uint32_t>(nodeCount));
            Put<uint16_t>(header, 112);
        } else {
            Put<uint8_t>(header, 1);
            Put<uint64_t>(header, versions);
            Put<uint64_t>(header, nodeCount * versions);
            Put<uint16_t>(header, 20);
            Put<uint16_t>(header, 144);
            Bytes itable, lodTable;
            for (uint64_t v = 0; v < versions; ++v) {
                // One entry takes 8 + 4 + 4 + 8 + 8 = 32 bytes and begins with the byte offset of
                // the version's first record: with 40 nodes, version 2 starts at 2 * 40 * 144 =
                // 11520.
                Put<uint64_t>(itable, v * nodeCount * 144);
                Put<uint32_t>(itable, static_cast<uint32_t>(nodeCount));
                Put<uint32_t>(itable, static_cast<uint32_t>(nodeCount));
                Put<uint64_t>(itable, 4000);
                Put<uint64_t>(itable, 100 + v);  // time point
            }
            WriteFile(repo.path() / "DEF_OCTREE_ACCEL_ITABLE", itable);
            for (uint64_t v = 0; v < versions; ++v) {
                // The copies share one stream, so each version gets the same pair: offset 0 and
                // the full size.
                Put<uint64_t>(lodTable, 0);
                Put<uint64_t>(lodTable, lodStreamSize());
            }
            WriteFile(repo.path() / "AV1_ITABLE", lodTable);
        }
        // Both kinds end alike: name length, a zero 32-bit field, then the name without a
        // terminator.
        Put<uint16_t>(header, static_cast<uint16_t>(name.size()));
        Put<uint32_t>(header, 0);
        header.insert(header.end(), name.begin(), name.end());

        // An older release kept no update-iteration container: its versions come from the table.
        std::vector<Chunk> kept;
        // The legacy chunk takes the position of the current one, and the remaining chunks keep
        // their order and content.
        for (Chunk& c : index.chunks) {
            if (c.type == kCurrentAccel) {
                kept.push_back({kind == 1 ? 0x10000u : 0x20000u, header});
            } else if (!IsIterationChunk(c)) {
                kept.push_back(c);
            }
        }
        index.chunks = kept;
        WriteFile(repo.path() / "index", index.Write());
    }

    static bool IsIterationChunk(const Chunk& c) { return c.type == kIterations; }

    // Throws if the stream is missing; WriteLegacy removes the accelerator table alone, so the
    // file is still there when this is called.
    uint64_t lodStreamSize() const { return fs::file_size(repo.path() / "DEF_OCTREE_LOD_V5"); }

    // A copy of the repository as built, to start each damaged case from.
    void Keep() { fs::copy(repo.path(), pristine.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing); }
    // Brings back both the files and the parsed `index`, since WriteLegacy alters the two
    // together. `records` and `currentName` stay valid because the same built files return. Keep
    // must have run first, or the repository ends up empty.
    void Restore() {
        fs::remove_all(repo.path());
        fs::create_directories(repo.path());
        fs::copy(pristine.path(), repo.path(), fs::copy_options::recursive);
        index = Index::Parse(ReadFile(repo.path() / "index"));
    }

    zubtest::TempDir repo, src, pristine;
    std::map<uint64_t, NodeBox> reference;
    Index index;
    // File name of the table as built, read from the index chunk.
    std::string currentName;
    uint64_t nodeCount = 0;
    // Decoded node records in table order, the root last.
    std::vector<ZubPCAcceleratorNodeFields> records;
};

}  // namespace


TEST_F(LegacyUpgrade, KindOneOpensWithBoxesRecomputedFromThePoints) {
    WriteLegacy(1, 1);
    const Bytes legacyTable = ReadFile(repo.path() / kLegacyTable);
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        // The single-precision boxes of the old records are not carried over: the boxes equal those
        // the builder computed from the points in double precision.
        EXPECT_TRUE(Nodes(cloud) == reference);
    }
    const Bytes table = ReadFile(repo.path() / "DEF_OCTREE_ACCEL_DOUBLE_BBOX");
    // Six box values grow from 4 to 8 bytes, which adds 24: 112 becomes 136.
    ASSERT_EQ(table.size(), nodeCount * 136);
    for (uint64_t i = 0; i < nodeCount; ++i) {
        const uint8_t* record = table.data() + i * 136;
        const uint8_t* old = legacyTable.data() + i * 112;
        // Everything ahead of the box must be carried over unchanged. The two 4-byte gaps at 60
        // and 84 are checked apart, as they have to be zero in the new table whatever the old one
        // held there; the box fills the bytes from 88 on.
        EXPECT_EQ(std::memcmp(record, old, 60), 0) << i;
        EXPECT_EQ(std::memcmp(record + 64, old + 64, 20), 0) << i;
        EXPECT_EQ(Get<uint32_t>(table, i * 136 + 60), 0u);
        EXPECT_EQ(Get<uint32_t>(table, i * 136 + 84), 0u);
    }
    // The index selects the converted table and keeps the legacy chunk; the old table stays.
    Index saved = Index::Parse(ReadFile(repo.path() / "index"));
    EXPECT_TRUE(saved.Has(0x30000));
    EXPECT_TRUE(saved.Has(0x10000));
    EXPECT_EQ(ReadFile(repo.path() / kLegacyTable), legacyTable);
    for (const Chunk& c : saved.chunks) {
        if (c.type == 0x30000) {
            // Offset 15 is where a kind 1 chunk stores its record size, and the converted chunk
            // keeps that position.
            EXPECT_EQ(Get<uint16_t>(c.payload, 15), 136);
        }
    }
    // A converted table is never converted again: the next attachment rewrites nothing.
    const auto before = Snapshot(repo.path());
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        EXPECT_TRUE(Nodes(cloud) == reference);
    }
    EXPECT_TRUE(Snapshot(repo.path()) == before);
}

TEST_F(LegacyUpgrade, KindTwoKeepsEveryVersionAndRewritesItsIndexRecords) {
    WriteLegacy(2, 3);
    const Bytes legacyIndex = ReadFile(repo.path() / "DEF_OCTREE_ACCEL_ITABLE");
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        // The three versions can be counted from the table's chunk alone, since WriteLegacy
        // dropped the iteration chunk.
        ASSERT_EQ(cloud.GetUpdateIterationCount(), 3u);
        for (uint64_t v = 0; v < 3; ++v) {
            ASSERT_EQ(cloud.SetUpdateIteration(v), S_OK) << v;
            // The copies are the same tree, so each version has to show the reference, node ids
            // included, although its records sit v * nodeCount further on in the table.
            EXPECT_TRUE(Nodes(cloud) == reference) << v;
        }
    }
    // As for kind 1, the wider box adds 24 bytes: 144 becomes 168.
    EXPECT_EQ(fs::file_size(repo.path() / "DEF_OCTREE_ACCEL_DOUBLE_BBOX"), 3 * nodeCount * 168);
    const Bytes rewritten = ReadFile(repo.path() / "DEF_OCTREE_ACCEL_DOUBLE_BBOX_ITABLE");
    ASSERT_EQ(rewritten.size(), legacyIndex.size());
    for (uint64_t v = 0; v < 3; ++v) {
        // The byte offset is the one field that depends on the record size: with 40 nodes, version
        // 2 moves from 11520 to 13440. The other 24 bytes of the entry, counts and time point,
        // must be copied as they are.
        EXPECT_EQ(Get<uint64_t>(rewritten, v * 32), v * nodeCount * 168) << v;
        EXPECT_TRUE(std::equal(rewritten.begin() + static_cast<std::ptrdiff_t>(v * 32 + 8),
                               rewritten.begin() + static_cast<std::ptrdiff_t>(v * 32 + 32),
                               legacyIndex.begin() + static_cast<std::ptrdiff_t>(v * 32 + 8)))
            << v;
    }
    EXPECT_TRUE(Index::Parse(ReadFile(repo.path() / "index")).Has(0x40000));
}

// The upgraded tables keep their legacy kinds' versions: a kind-1 table (now kind 3) records no
// version that could carry a time point, a kind-2 table (now kind 4) records one per version.
TEST_F(LegacyUpgrade, TimePointsOnlyOnVersionedTables) {
    WriteLegacy(1, 1);
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        EXPECT_EQ(cloud.SetTimePoint(0, 5), ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT);
    }
}

TEST_F(LegacyUpgrade, TimePointsOnVersionedTablesAreKept) {
    WriteLegacy(2, 3);
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        // The block ends the first cloud, so the value read below has to come from the files and
        // not from its memory.
        EXPECT_EQ(cloud.SetTimePoint(1, 4242), S_OK);
    }
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    std::vector<uint64_t> points;
    ASSERT_EQ(cloud.GetTimePoints(0, 3, points), S_OK);
    // Replaces the 101 that WriteLegacy stored for version 1.
    EXPECT_EQ(points[1], 4242u);
}

TEST_F(LegacyUpgrade, MigrationRunsTheUpgrade) {
    WriteLegacy(1, 1);
    // No cloud is attached in this test, so the conversion is reached through the migration alone.
    // NeedsMigration answers S_OK while work is pending and S_FALSE once there is none.
    ZubPCLocalDataRepository repository(JexUnicodeString(repo.path().string()), false);
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(&repository, 0), S_OK);
    EXPECT_EQ(ZubPCDataRepositoryMigration::Migrate(&repository, 0), S_OK);
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(&repository, 0), S_FALSE);
    EXPECT_TRUE(Index::Parse(ReadFile(repo.path() / "index")).Has(0x30000));
}

// Damaged legacy tables keep their legacy chunk; the node table then refuses them, and the
// repository's files stay exactly as they were.
TEST_F(LegacyUpgrade, DamagedTablesAreRefusedWithoutChangingTheFiles) {
    // Must come before the first WriteLegacy, so that the copy holds the repository as built.
    Keep();
    struct Case {
        const char* what;
        uint64_t record;      // of the first version
        uint32_t at;          // byte of the kind-2 record
        uint64_t value;
    };
    const uint64_t root = nodeCount - 1;
    uint32_t firstChild = 0;
    // Finds an occupied child slot of the root, so that the first case breaks a link in use and
    // `child` names an existing record.
    for (uint32_t o = 0; o < 8; ++o) {
        if (records[root].child[o] != ZubPCAcceleratorNodeFields::NO_CHILD) {
            firstChild = o;
            break;
        }
    }
    const uint64_t child = records[root].child[firstChild];
    // A kind 2 record starts with its own index at byte 0 and has its eight child links from byte
    // 16, 8 bytes apart: slot 3 is at 40. The second case uses the slot after firstChild, wrapping
    // from 7 to 0, and so closes a loop from the child to the root.
    const Case cases[] = {
        {"a child beyond the table", root, 16 + 8 * firstChild, 1u << 30},
        {"a child that refers back to the root", child, 16 + 8 * ((firstChild + 1) % 8), root},
        {"a record that does not name itself", child, 0, child + 1},
    };
    for (const Case& c : cases) {
        // The previous case left a damaged table and an index without the current chunk, so each
        // case starts from the copy.
        Restore();
        WriteLegacy(2, 1);
        Bytes table = ReadFile(repo.path() / kLegacyTable);
        // With a single version no index is shifted, so record numbers from `records` apply to the
        // file directly.
        std::memcpy(table.data() + c.record * 144 + c.at, &c.value, 8);
        WriteFile(repo.path() / kLegacyTable, table);
        const auto before = Snapshot(repo.path());
        ZubPointCloud cloud(0);
        const HRESULT hr = cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string()));
        EXPECT_EQ(hr, ZUBNODECACHE_E_INVALID_NODE_ZUB_ID) << c.what;
        EXPECT_TRUE(Snapshot(repo.path()) == before) << c.what;
    }
}

TEST_F(LegacyUpgrade, LeavesOutsideThePositionsKeepTheLegacyTable) {
    WriteLegacy(1, 1);
    // The last leaf's range now ends past the positions: the conversion cannot read its points.
    Bytes table = ReadFile(repo.path() / kLegacyTable);
    // A record without child links is a leaf; the loop keeps the last one it meets.
    uint64_t leaf = 0;
    for (uint64_t i = 0; i < nodeCount; ++i) {
        bool inner = false;
        for (uint64_t c : records[i].child) inner = inner || c != ZubPCAcceleratorNodeFields::NO_CHILD;
        if (!inner) leaf = i;
    }
    // 1 << 20 is 1048576, far more than the 4000 imported points, so the range runs past the end
    // wherever it starts.
    const uint64_t count = 1u << 20;
    std::memcpy(table.data() + leaf * 112 + 72, &count, 8);
    WriteFile(repo.path() / kLegacyTable, table);
    const Bytes indexBefore = ReadFile(repo.path() / "index");
    ZubPointCloud cloud(0);
    // The attachment still succeeds. Only the conversion is given up, which shows in the unchanged
    // index and the absence of a new table.
    EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    EXPECT_EQ(ReadFile(repo.path() / "index"), indexBefore);
    EXPECT_FALSE(fs::exists(repo.path() / "DEF_OCTREE_ACCEL_DOUBLE_BBOX"));
}

namespace {

// Legacy tables keep fixed records (kind 1 opens as 0x30000): an update refuses them before it
// starts a version or imports.
TEST_F(LegacyUpgrade, AnUpdateOfALegacyTableChangesNothing) {
    {
        WriteLegacy(1, 1);
        ZubPointCloud cloud(0);
        ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
        // Taken after the attachment, because attaching converts the table and changes files; from
        // here on nothing may change.
        const auto before = Snapshot(repo.path());
        const uint64_t versions = cloud.GetImpl()->GetUpdateIterationCount();
        std::unique_ptr<ZubPCImporter> importer(
            cloud.CreateImporter(JexUnicodeString((src.path() / "points.xyz").string()), JexUnicodeString("")));
        ASSERT_TRUE(importer);
        zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
        config.SetResolutionDistance(1.0);
        EXPECT_EQ(cloud.Update(1, *importer, config, nullptr, nullptr), ZUBPCIMPL_E_ABORT);
        EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), versions);
        EXPECT_EQ(Snapshot(repo.path()), before);
        // Starts as a failure, so the check below passes only if the thread really obtained the
        // lock.
        HRESULT writer = E_FAIL;
        std::thread([&] {
            // Asking for write access to DEF_ALL from a second thread shows that the refused
            // update left no lock behind that would block another writer. The lock ends with the
            // lambda, and the join makes `writer` safe to read.
            ZubPCStreamUniqueLock lock(cloud.GetImpl()->GetDataRepositoryPtr(), JexUnicodeString("DEF_ALL"),
                                       zubpc::STREAM_READ_WRITE);
            writer = lock.TryLock(true);
        }).join();
        EXPECT_EQ(writer, S_OK);
    }
}

}  // namespace
