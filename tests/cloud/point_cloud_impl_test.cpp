#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "importers/importer.h"
#include "support/test_support.h"

namespace {

bool HasFileNamed(const std::filesystem::path& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename() == name) return true;
    return false;
}

class AttachedCloud : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        impl = cloud.GetImpl();
        ASSERT_NE(impl, nullptr);
    }
    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
    ZubPointCloudImpl* impl = nullptr;
};

TEST(PointCloudAttach, PathsAndDetach) {
    ZubPointCloud cloud(0);
    EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString("")), ZUBPCIMPL_E_INVALID_REPOSITORY_PATH);
    zubtest::TempDir dir;
    EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString((dir.path() / "missing").string())),
              ZUBPCIMPL_E_NO_REPOSITORY);
    EXPECT_FALSE(cloud.IsAttachedToDataRepository());

    EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    EXPECT_TRUE(cloud.IsAttachedToDataRepository());
    EXPECT_EQ(cloud.GetUpdateIterationCount(), 0u);
    EXPECT_EQ(cloud.Commit(), S_OK);
    // Attaching again replaces the repository; attaching nothing detaches.
    EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    EXPECT_EQ(cloud.AttachDataRepository(nullptr), S_FALSE);
    EXPECT_FALSE(cloud.IsAttachedToDataRepository());

    HRESULT hr = E_FAIL;
    std::unique_ptr<ZubPointCloud> copy(ZubPointCloud(0).CopyAndShareRepository(hr));
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_TRUE(copy->IsNull());
}

TEST(PointCloudAttach, ADamagedIndexIsAnErrorAndStaysUntouched) {
    zubtest::TempDir dir;
    {
        std::ofstream out(dir.path() / "index", std::ios::binary);
        out << "not an index at all, but longer than a header, so it must be refused loudly........";
    }
    const auto before = std::filesystem::file_size(dir.path() / "index");
    ZubPointCloud cloud(0);
    EXPECT_LT(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), 0);
    EXPECT_FALSE(cloud.IsAttachedToDataRepository());
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "index"), before);
}

TEST_F(AttachedCloud, CopySharesTheRepository) {
    HRESULT hr = E_FAIL;
    std::unique_ptr<ZubPointCloud> copy(cloud.CopyAndShareRepository(hr));
    EXPECT_EQ(hr, S_FALSE);
    ASSERT_TRUE(copy->IsAttachedToDataRepository());
    EXPECT_EQ(copy->GetImpl()->GetDataRepositoryPtr(), impl->GetDataRepositoryPtr());
    EXPECT_NE(copy->GetImpl(), impl);
}

TEST_F(AttachedCloud, RegistrationRules) {
    EXPECT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
    EXPECT_EQ(cloud.RegisterPosition(zubpc::DOUBLE_PRECISION), S_FALSE);
    zubpc::CoordinateSystem cs{};
    EXPECT_EQ(cloud.GetCoordinateSystem(cs), S_OK);
    EXPECT_EQ(cs, zubpc::SINGLE_PRECISION);
    EXPECT_EQ(cloud.RegisterColor(), S_OK);
    EXPECT_EQ(cloud.RegisterColor(), S_FALSE);
    EXPECT_EQ(impl->RegisterMetaData("DEF_COLOR", 3, true), ZUBPCCONTAINER_E_MISMATCHED_METADATA);

    struct Case {
        const char* name;
        uint32_t size;
        HRESULT expected;
    };
    const Case cases[] = {
        {"Intensity", 4, S_OK},
        {"Intensity", 4, S_FALSE},
        {"Intensity", 2, ZUBPCCONTAINER_E_MISMATCHED_METADATA},
        {nullptr, 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"", 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"a/b", 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"..", 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"x\\y", 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"bad\x01name", 4, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"Zero", 0, ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"Huge", 70000, ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"DEF_MINE", 4, ZUBPCCONTAINER_E_RESERVED_NAME},
        {"Thing_ITABLE", 4, ZUBPCCONTAINER_E_RESERVED_NAME},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud.RegisterMetaData(c.name, c.size), c.expected) << (c.name ? c.name : "null");
    // A refused registration leaves nothing behind.
    EXPECT_EQ(cloud.GetMetaDataCount(), 3u);
    EXPECT_EQ(cloud.GetMetaDataSize(), 12u + 4u + 4u);
    EXPECT_EQ(cloud.RegisterDynamicMetaData("D", "long", "x", "float"), ZUBPCCONTAINER_E_BAD_METADATA_SIZE);
    EXPECT_EQ(cloud.RegisterVolatileMetaData("Scratch", 1, "\x07"), S_OK);
    EXPECT_EQ(cloud.RegisterVolatileMetaData("Scratch", 1, nullptr), S_FALSE);
    EXPECT_EQ(cloud.RegisterVolatileMetaData("Intensity", 4, nullptr), ZUBPCCONTAINER_E_MISMATCHED_METADATA);
    EXPECT_EQ(cloud.AddStringToRepository("first"), 0u);
    EXPECT_EQ(cloud.RegisterMetadataToStringRepository("Label"), S_OK);
    EXPECT_EQ(cloud.RegisterMetadataToStringRepository("Label"), S_FALSE);
}

TEST_F(AttachedCloud, FillsPlaceEveryColumnAtItsOffset) {
    ASSERT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
    ASSERT_EQ(cloud.RegisterColor(), S_OK);
    ASSERT_EQ(cloud.RegisterMetaData("Intensity", 4), S_OK);
    ZubPCInputBuffer* buffer = nullptr;
    ASSERT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
    // Positions and colours interleaved, 16 bytes per point, into records of 20 bytes.
    struct In {
        float xyz[3];
        uint8_t rgba[4];
    };
    const In in[2] = {{{1, 2, 3}, {10, 20, 30, 40}}, {{4, 5, 6}, {50, 60, 70, 80}}};
    std::vector<char> raw(sizeof(in));
    for (int i = 0; i < 2; ++i) {
        std::memcpy(raw.data() + 16 * i, in[i].xyz, 12);
        std::memcpy(raw.data() + 16 * i + 12, in[i].rgba, 4);
    }
    EXPECT_EQ(buffer->Fill(raw.data(), {"DEF_POSITION", "DEF_COLOR"}, 2), S_OK);
    {
        const std::vector<char>* fresh = impl->GetPendingBatch(buffer);
        ASSERT_NE(fresh, nullptr);
        uint32_t zero = 1;
        std::memcpy(&zero, fresh->data() + 20 + 16, 4);
        EXPECT_EQ(zero, 0u);  // a column no fill named stays zero
    }

    struct Case {
        std::function<HRESULT()> call;
        HRESULT expected;
        const char* what;
    };
    ZubPCInputBuffer* unknown = reinterpret_cast<ZubPCInputBuffer*>(0x10);
    const Case cases[] = {
        {[&] { return buffer->Fill(raw.data(), {}, 2); }, ZUBPCINPUTBUFFER_E_NO_METADATA, "no names"},
        {[&] { return buffer->Fill(raw.data(), {"DEF_POSITION"}, 0); }, ZUBPCINPUTBUFFER_E_EMPTY_BUFFER, "count 0"},
        {[&] { return buffer->Fill(raw.data(), {"Nope"}, 2); }, ZUBPCINPUTBUFFER_E_BAD_METADATA, "unknown name"},
        {[&] { return buffer->Fill(nullptr, {"DEF_POSITION"}, 2); }, ZUBPCINPUTBUFFER_E_BAD_METADATA, "null data"},
        {[&] { return buffer->FillPoints(raw.data(), 0); }, ZUBPCINPUTBUFFER_E_BAD_METADATA, "points count 0"},
        {[&] { return buffer->FillData(raw.data(), nullptr, 2); }, ZUBPCINPUTBUFFER_E_BAD_METADATA, "null name"},
        {[&] { return buffer->FillInterleavedData(nullptr, 2); }, ZUBPCINPUTBUFFER_E_BAD_METADATA, "null records"},
        {[&] { return impl->FillPoints(unknown, raw.data(), 2); }, ZUBPCINPUTBUFFER_E_MISSING_BUFFER, "unknown buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    // The pending batch holds the two records at the layout's offsets.
    const uint32_t intensity[2] = {111, 222};
    EXPECT_EQ(buffer->FillData(reinterpret_cast<const char*>(intensity), "Intensity", 2), S_OK);
    const std::vector<char>* batch = impl->GetPendingBatch(buffer);
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->size(), 40u);
    float p[3];
    std::memcpy(p, batch->data() + 20, 12);
    EXPECT_EQ(p[2], 6.0f);
    EXPECT_EQ(static_cast<uint8_t>((*batch)[20 + 12 + 3]), 80);
    uint32_t v = 0;
    std::memcpy(&v, batch->data() + 20 + 16, 4);
    EXPECT_EQ(v, 222u);
}

// A fill that takes the importer's records gives the batch a copying fill gives, byte for byte,
// whether it takes them (whole records in the layout's order) or has to copy them; refused fills
// leave the records with the caller.
TEST_F(AttachedCloud, TakingFillGivesTheBatchOfACopyingFill) {
    ASSERT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
    ASSERT_EQ(cloud.RegisterColor(), S_OK);
    ASSERT_EQ(cloud.RegisterMetaData("Intensity", 2), S_OK);
    ZubPCInputBuffer* buffer = nullptr;
    ASSERT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
    const uint32_t kRecord = 18;
    std::vector<char> three(3 * kRecord);
    for (size_t i = 0; i < three.size(); ++i) three[i] = static_cast<char>(i * 7 + 1);
    const std::vector<std::string> ordered = {"DEF_POSITION", "DEF_COLOR", "Intensity"};
    const std::vector<std::string> swapped = {"DEF_COLOR", "DEF_POSITION", "Intensity"};

    struct Case {
        const char* what;
        std::vector<std::string> names;
        size_t bytes;  // of the caller's records
        uint32_t count;
        HRESULT expected;
        bool taken;
    };
    const Case cases[] = {
        {"whole records in order", ordered, three.size(), 3, S_OK, true},
        {"columns in another order", swapped, three.size(), 3, S_OK, false},
        {"more bytes than the count's records", ordered, three.size(), 2, S_OK, false},
        {"a name the layout lacks", {"DEF_POSITION", "Nope"}, three.size(), 3, ZUBPCINPUTBUFFER_E_BAD_METADATA, false},
        {"no records", ordered, 0, 3, ZUBPCINPUTBUFFER_E_BAD_METADATA, false},
        {"count 0", ordered, three.size(), 0, ZUBPCINPUTBUFFER_E_EMPTY_BUFFER, false},
    };
    for (const Case& c : cases) {
        std::vector<char> records(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        const HRESULT copied = impl->Fill(buffer, records.data(), c.names, c.count);
        const std::vector<char> byCopy = *impl->GetPendingBatch(buffer);
        const char* before = records.data();
        EXPECT_EQ(impl->FillTaking(buffer, records, c.names, c.count), c.expected) << c.what;
        EXPECT_EQ(copied, c.expected) << c.what;
        const std::vector<char>& batch = *impl->GetPendingBatch(buffer);
        EXPECT_EQ(batch, byCopy) << c.what;
        if (c.taken) {
            EXPECT_EQ(batch.data(), before) << c.what;  // the records themselves, not a copy
            EXPECT_TRUE(records.empty()) << c.what;
        } else {
            EXPECT_EQ(records.size(), c.bytes) << c.what;
        }
    }
    // Fewer bytes than the count's records: refused, and the pending batch is left as it was.
    const std::vector<char> pending = *impl->GetPendingBatch(buffer);
    for (const auto& names : {ordered, swapped}) {
        std::vector<char> shortRecords(three.begin(), three.end() - 1);
        EXPECT_EQ(impl->FillTaking(buffer, shortRecords, names, 3), ZUBPCINPUTBUFFER_E_BAD_METADATA);
        EXPECT_EQ(shortRecords.size(), three.size() - 1);
        EXPECT_EQ(*impl->GetPendingBatch(buffer), pending);
    }
    // Taken records go to the builder as copied ones do; the memory given back serves the next batch.
    std::vector<char> records = three;
    ASSERT_EQ(impl->FillTaking(buffer, records, ordered, 3), S_OK);
    ASSERT_EQ(buffer->Append(), S_OK);
    EXPECT_TRUE(impl->GetPendingBatch(buffer)->empty());
    records = three;
    ASSERT_EQ(impl->FillTaking(buffer, records, ordered, 3), S_OK);
    EXPECT_EQ(*impl->GetPendingBatch(buffer), three);
    EXPECT_GE(records.capacity(), three.size());  // the first batch's memory, back for the next
}

TEST(InputBuffer, WithoutOwnerEveryCallIsRefused) {
    zubtest::TempDir dir;
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    ZubPCInputBuffer* buffer = nullptr;
    ASSERT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
    buffer->Detach();
    EXPECT_EQ(buffer->Append(), ZUBPCINPUTBUFFER_E_NOTIMPL);
    EXPECT_EQ(buffer->FillPoints("x", 1), ZUBPCINPUTBUFFER_E_NOTIMPL);
    EXPECT_EQ(buffer->FillInterleavedData("x", 1), ZUBPCINPUTBUFFER_E_NOTIMPL);
    EXPECT_EQ(buffer->Fill("x", {"DEF_POSITION"}, 1), ZUBPCINPUTBUFFER_E_NOTIMPL);
}

// An importer that registers positions and colour and pushes a few points, or fails on request.
class TestImporter : public ZubPCImporter {
public:
    std::function<HRESULT(ZubPointCloudImpl&, ZubPCInputBuffer&)> body;
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "Test importer";
        extensions = "txt";
        return S_OK;
    }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        return body(*GetPointCloud(), *buffer);
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox& box, int) override {
        box.SetEmpty();
        return S_OK;
    }
};

std::unique_ptr<TestImporter> MakeImporter(const std::filesystem::path& dir) {
    { std::ofstream(dir / "points.txt") << "1 2 3\n"; }
    auto importer = std::make_unique<TestImporter>();
    auto* storage = new ZubPCLocalStorage(JexUnicodeString(dir.string()));
    importer->AddInputStream(storage->CreateInputStream(JexUnicodeString("points.txt")));
    delete storage;
    return importer;
}

TEST_F(AttachedCloud, AFailedImportLeavesNothingBehind) {
    zubtest::TempDir src;
    auto importer = MakeImporter(src.path());
    importer->body = [](ZubPointCloudImpl& c, ZubPCInputBuffer& b) {
        EXPECT_EQ(c.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        const float xyz[3] = {1, 2, 3};
        EXPECT_EQ(b.FillPoints(reinterpret_cast<const char*>(xyz), 1), S_OK);
        EXPECT_EQ(b.Append(), S_OK);
        return ZUBPCIMPORTER_E_READ_FAIL;
    };
    ZubPCBuilderObserver builderObserver;
    ZubPCImportObserver importObserver;
    EXPECT_EQ(cloud.Import(*importer, &importObserver, &builderObserver), ZUBPCIMPORTER_E_READ_FAIL);
    EXPECT_EQ(cloud.GetPointCount(), 0u);
    EXPECT_FALSE(importObserver.GetAllErrors().empty());
    EXPECT_FALSE(HasFileNamed(dir.path(), "index"));
}

TEST_F(AttachedCloud, ARegistrationAfterTheFirstBatchCancelsTheBuild) {
    zubtest::TempDir src;
    auto importer = MakeImporter(src.path());
    importer->body = [](ZubPointCloudImpl& c, ZubPCInputBuffer& b) {
        EXPECT_EQ(c.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        const float xyz[3] = {1, 2, 3};
        EXPECT_EQ(b.FillPoints(reinterpret_cast<const char*>(xyz), 1), S_OK);
        EXPECT_EQ(b.Append(), S_OK);
        EXPECT_EQ(c.RegisterMetaData("Late", 4, false), ZUBPCIMPORTER_E_REGISTER_METADATA);
        EXPECT_EQ(c.RegisterMetaData("DEF_POSITION", 12, true), S_FALSE);
        EXPECT_EQ(b.Append(), ZUBPCINPUTBUFFER_E_BUILD_CANCELLED);
        return S_OK;
    };
    EXPECT_EQ(cloud.Import(*importer, nullptr, nullptr), ZUBPCINPUTBUFFER_E_BUILD_CANCELLED);
    EXPECT_FALSE(impl->IsImportMetadataLocked());
    EXPECT_FALSE(impl->IsRegistrationRefused());
    EXPECT_EQ(static_cast<ZubPCAcceleratorImpl*>(impl)->GetBuilder(), nullptr);
    EXPECT_FALSE(HasFileNamed(dir.path(), "T_RAWDATA"));
}

TEST_F(AttachedCloud, ReleasingTheLastBufferWithoutPositionsIsRefused) {
    ZubPCInputBuffer* buffer = nullptr;
    ASSERT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
    EXPECT_EQ(cloud.ReleaseInputBuffer(buffer, nullptr), ZUBPCINPUTBUFFER_E_NO_BUILDER);
    EXPECT_EQ(buffer, nullptr);
}

TEST(AcceleratorImpl, FactoriesAndMortonFunctor) {
    std::unique_ptr<ZubPCAcceleratorImpl> impl(CreateAcceleratorImpl(7));
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->GetAccelType(), 1u);
    morton::MortonFunctorWithSeed<uint64_t, double> f;
    EXPECT_EQ(impl->GetMortonFunctor(f), ZUBPCIMPL_E_NO_MORTON_SEED);
    const double lo[3] = {0, 0, 0}, hi[3] = {2, 4, 8};
    EXPECT_EQ(impl->SetMortonSeedFromBox(lo, hi), S_OK);
    EXPECT_EQ(impl->GetMortonFunctor(f), ZUBPCIMPL_E_NO_ACCEL_CONT);
    double bmin[3], bmax[3];
    ASSERT_EQ(impl->GetMortonSeedBox(bmin, bmax), S_OK);
    EXPECT_EQ(bmax[2], 8.0);
    EXPECT_EQ(impl->GetCode(0), 0x8000000000000000ull);
    EXPECT_EQ(impl->GetNodeZubId(0), ~uint64_t{0});
    EXPECT_FALSE(impl->GetRootNode().IsValid());
}

}  // namespace
