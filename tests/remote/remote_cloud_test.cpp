// A cloud built locally in block-split form, served by the loopback K2P service and attached
// remotely, reads as the local attachment does; a warm second read asks the service nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/splitted_storage.h"
#include "core/storage_paths.h"
#include "host/math_box.h"
#include "importers/importer.h"
#include "remote/k2p_test_server.h"
#include "remote/service_cloud_storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Random points with a colour, pushed in batches.
class PointsImporter : public ZubPCImporter {
public:
    explicit PointsImporter(uint32_t count) : m_count(count) {}
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) {
        name = "points";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(-40, 40);
        const uint32_t batch = 5000;
        for (uint32_t first = 0; first < m_count; first += batch) {
            const uint32_t n = std::min(batch, m_count - first);
            std::vector<char> raw(n * 16);
            for (uint32_t i = 0; i < n; ++i) {
                const float xyz[3] = {u(gen), u(gen), u(gen) * 0.25f};
                const uint8_t rgba[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7, 255};
                std::memcpy(raw.data() + 16 * i, xyz, 12);
                std::memcpy(raw.data() + 16 * i + 12, rgba, 4);
            }
            ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), {"DEF_POSITION", "DEF_COLOR"}, n));
            ZUB_RETURN_IF_FAILED(buffer->Append());
        }
        return S_OK;
    }

private:
    uint32_t m_count;
};

// Builds a cloud into a block-split repository at `directory`.
void BuildBlockSplitCloud(const fs::path& directory, uint64_t blockBytes, uint32_t points) {
    zubtest::TempDir source;
    { std::ofstream(source / "points.txt") << "x\n"; }
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachDataRepository(new ZubPCDataRepository(
                  new ZubPCLocalSplittedStorage(JexUnicodeString(directory.string()), blockBytes), false)),
              S_FALSE);
    cloud.GetSettings().SetSkipPointSize(true);
    cloud.GetSettings().SetMaxBuilderLeafPoints(2000);
    PointsImporter importer(points);
    ZubPCLocalStorage storage(JexUnicodeString(source.path().string()));
    importer.AddInputStream(storage.CreateInputStream("points.txt"));
    ZubPCBuilderObserver observer;
    ASSERT_EQ(cloud.Import(importer, nullptr, &observer), S_OK);
}

struct Snapshot {
    uint64_t points = 0, nodes = 0;
    std::vector<double> box;
    std::vector<std::vector<double>> nodeRecords;  // code, cluster points, first point, box
    std::map<std::string, std::vector<char>> columns;
};

std::vector<char> Column(ZubPointCloud& cloud, const char* name, bool ahead) {
    ZubPCMetaDataContainer* column = cloud.GetImpl()->GetMetaDataContainer(name);
    if (!column) return {};
    const uint64_t count = cloud.GetPointCount();
    std::vector<char> bytes(count * column->GetDataSize());
    column->Seek(0);
    const HRESULT hr = ahead && SUCCEEDED(column->ReadAsync(bytes.data(), count)) ? column->WaitAsyncRead()
                                                                                  : column->Read(bytes.data(), count);
    EXPECT_EQ(hr, S_OK) << name;
    return bytes;
}

Snapshot Take(ZubPointCloud& cloud, bool ahead = false) {
    Snapshot s;
    s.points = cloud.GetPointCount();
    s.nodes = cloud.GetNodeCount();
    JexMathBox box;
    EXPECT_EQ(cloud.GetBoundingBox(box), S_OK);
    s.box.resize(6);
    box.GetLimits(s.box[0], s.box[1], s.box[2], s.box[3], s.box[4], s.box[5]);
    std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& n) {
        double lo[3], hi[3];
        EXPECT_TRUE(n.GetBoundingBox(lo, hi));
        s.nodeRecords.push_back({static_cast<double>(n.GetCode()), static_cast<double>(n.GetClusterPoints()),
                                 static_cast<double>(n.GetFirstPoint()), lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]});
        ZubPointCloudNode children[8];
        if (n.HasChildren() && n.GetChildren(children))
            for (auto& c : children)
                if (c.IsValid()) walk(c);
    };
    walk(cloud.GetRootNode());
    for (const char* name : {"DEF_POSITION", "DEF_COLOR"}) s.columns[name] = Column(cloud, name, ahead);
    return s;
}

void ExpectSame(const Snapshot& remote, const Snapshot& local) {
    EXPECT_EQ(remote.points, local.points);
    EXPECT_EQ(remote.nodes, local.nodes);
    EXPECT_EQ(remote.box, local.box);
    EXPECT_EQ(remote.nodeRecords, local.nodeRecords);
    EXPECT_EQ(remote.columns, local.columns);
    EXPECT_GT(local.points, 0u);
}

Snapshot LocalSnapshot(const fs::path& directory, uint64_t blockBytes) {
    ZubPointCloud local(0);
    EXPECT_EQ(local.AttachDataRepository(new ZubPCDataRepository(
                  new ZubPCLocalSplittedStorage(JexUnicodeString(directory.string()), blockBytes), false)),
              S_OK);
    return Take(local);
}

}  // namespace

TEST(RemoteCloud, ReadsAsTheLocalAttachmentInSmallBlocks) {
    constexpr uint64_t B = 64 * 1024;
    zubtest::TempDir served, cache;
    BuildBlockSplitCloud(served.path(), B, 60000);
    ASSERT_TRUE(fs::exists(served / "DEF_POSITION" / "10"));  // the column spans many blocks
    const Snapshot local = LocalSnapshot(served.path(), B);

    zubtest::K2PTestServer server({.root = served.path()});
    ZubPointCloud remote(0);
    ASSERT_EQ(remote.AttachDataRepository(new ZubPCDataRepository(
                  new ZubPCCloudSplittedStorageWithCache(new ZubK2PCloudStorageServiceAdapter("", server.BaseURL(), ""),
                                                         JexUnicodeString(cache.path().string()), B),
                  false)),
              S_OK);
    ExpectSame(Take(remote, true), local);
    const uint64_t blocks = server.BlockRequests(), sizes = server.SizeRequests();
    EXPECT_GT(blocks, 10u);
    ExpectSame(Take(remote), local);
    EXPECT_EQ(server.BlockRequests(), blocks);
    EXPECT_EQ(server.SizeRequests(), sizes);
}

TEST(RemoteCloud, TheServiceStorageAttachesReadOnly) {
    zubtest::TempDir served;
    BuildBlockSplitCloud(served.path(), ZubPCServiceCloudStorage::kBlockBytes, 20000);
    const Snapshot local = LocalSnapshot(served.path(), ZubPCServiceCloudStorage::kBlockBytes);
    std::map<fs::path, uint64_t> before;
    for (const auto& entry : fs::recursive_directory_iterator(served.path()))
        if (entry.is_regular_file()) before[entry.path()] = entry.file_size();

    zubtest::K2PTestServer server({.root = served.path()});
    auto* storage = new ZubPCServiceCloudStorage(server.BaseURL(), server.BaseURL(), "aux");
    const fs::path cacheRoot = zubpc::StringToPath(storage->GetCache()->GetPath());
    ASSERT_FALSE(cacheRoot.empty());
    EXPECT_EQ(fs::status(cacheRoot.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    JexUnicodeString ticket;
    EXPECT_EQ(storage->GetAdapter()->AuthenticateToService("surveyor", "p@ss word&=", ticket), S_OK);
    {
        ZubPointCloud remote(0);
        ASSERT_EQ(remote.AttachDataRepository(new ZubPCDataRepository(storage, false)), S_OK);
        ExpectSame(Take(remote), local);
        // Writes of a remote cloud are refused, and nothing it did wrote anything but downloaded blocks.
        EXPECT_TRUE(FAILED(remote.RegisterMetaData("Class", 1)));
    }
    std::map<fs::path, uint64_t> after;
    for (const auto& entry : fs::recursive_directory_iterator(served.path()))
        if (entry.is_regular_file()) after[entry.path()] = entry.file_size();
    EXPECT_EQ(after, before);
    for (const auto& entry : fs::recursive_directory_iterator(cacheRoot)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), cacheRoot);
        EXPECT_EQ(before.count(served.path() / relative), 1u) << relative;  // only served blocks
    }
    fs::remove_all(cacheRoot);
}
