// Formula columns on a small built cloud: registered, read, saved with the index, reopened in
// another process, read by two threads at once, and through their level-of-detail copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/lod_node_cache.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "formula/dynamic_metadata_container.h"
#include "importers/importer.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kPoints = 3000;

// Single-precision positions and three attributes: "Count" (int), "A" and "B" (float).
class AttributesImporter : public ZubPCImporter {
public:
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "attributes";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        for (const char* name : {"Count", "A", "B"}) ZUB_RETURN_IF_FAILED(cloud.RegisterMetaData(name, 4, false));
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(-20, 20);
        std::vector<char> raw;
        for (uint32_t i = 0; i < kPoints; ++i) {
            const float xyz[3] = {u(gen), u(gen), u(gen)};
            const int32_t count = static_cast<int32_t>(i * 37 % 500) - 100;
            const float ab[2] = {u(gen) * 10, u(gen) * 10};
            const char* p = reinterpret_cast<const char*>(xyz);
            raw.insert(raw.end(), p, p + 12);
            p = reinterpret_cast<const char*>(&count);
            raw.insert(raw.end(), p, p + 4);
            p = reinterpret_cast<const char*>(ab);
            raw.insert(raw.end(), p, p + 8);
        }
        ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), {"DEF_POSITION", "Count", "A", "B"}, kPoints));
        return buffer->Append();
    }
};

// The bytes of `count` values of a column from point 0, read through a clone.
std::vector<uint8_t> ReadColumn(const ZubPCMetaDataContainer& column, uint64_t count, HRESULT* hr = nullptr) {
    std::unique_ptr<ZubPCMetaDataContainer> reader(dynamic_cast<ZubPCMetaDataContainer*>(column.Clone()));
    std::vector<uint8_t> bytes(count * reader->GetDataSize());
    const HRESULT read = reader->Read(bytes.data(), count);
    if (hr) *hr = read;
    else EXPECT_EQ(read, S_OK) << column.GetNameString();
    return bytes;
}

template <typename T>
std::vector<T> Values(const std::vector<uint8_t>& bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

struct Registration {
    const char* name;
    const char* type;
    const char* formula;
    const char* types;
};
// x times 2, int over ints, int over floats and the maximum of two attributes.
const Registration kComputed[] = {
    {"X2", "float", "DEF_POSITION_X * 2", "float"},
    {"IntSum", "int", "Count * 2 + Count", "int int"},
    {"Trunc", "int", "A / 2", "float"},
    {"Max", "float", "max(A,B)", "float float"},
};

// Every computed column's values, then every LOD copy's, as text.
std::string Dump(ZubPointCloudImpl& cloud) {
    std::ostringstream out;
    for (const Registration& r : kComputed) {
        const ZubPCMetaDataContainer* c = cloud.GetMetaDataContainer(r.name);
        if (!c) return std::string("no ") + r.name;
        out << r.name << " " << c->GetChunkType() << ":";
        for (uint8_t b : ReadColumn(*c, cloud.GetPointCount())) out << " " << int(b);
        out << "\n";
    }
    ZubPCLODNodeCache* lod = cloud.GetLODNodeCache();
    if (!lod || FAILED(lod->WaitUntilReady())) return "no levels of detail";
    for (const Registration& r : kComputed) {
        ZubPCMetaDataContainer* copy = nullptr;
        if (FAILED(lod->GetLODMetaDataContainer(r.name, copy))) return std::string("no LOD copy of ") + r.name;
        out << copy->GetNameString() << ":";
        for (uint8_t b : ReadColumn(*copy, lod->GetPointCount())) out << " " << int(b);
        out << "\n";
    }
    return out.str();
}

class DynamicCloud : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(500);
        cloud.GetSettings().SetMaxLODNodePoints(200);
        { std::ofstream(src.path() / "points.txt") << "x\n"; }
        AttributesImporter importer;
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
        ASSERT_EQ(cloud.Import(importer, nullptr, nullptr), S_OK);
        ASSERT_EQ(cloud.GetPointCount(), kPoints);
        impl = cloud.GetImpl();
    }
    void RegisterComputed() {
        for (const Registration& r : kComputed)
            ASSERT_EQ(cloud.RegisterDynamicMetaData(r.name, r.type, r.formula, r.types), S_OK) << r.name;
    }
    template <typename T>
    std::vector<T> Stored(const char* name) {
        return Values<T>(ReadColumn(*impl->GetMetaDataContainer(name), kPoints));
    }

    zubtest::TempDir repo, src;
    ZubPointCloud cloud{0};
    ZubPointCloudImpl* impl = nullptr;
};

TEST_F(DynamicCloud, ComputedColumnsReadTheirFormulasOverTheStoredColumns) {
    RegisterComputed();
    const std::vector<float> positions = Stored<float>("DEF_POSITION"), a = Stored<float>("A"), b = Stored<float>("B");
    const std::vector<int32_t> count = Stored<int32_t>("Count");
    const auto x2 = Values<float>(ReadColumn(*impl->GetMetaDataContainer("X2"), kPoints));
    const auto sum = Values<int32_t>(ReadColumn(*impl->GetMetaDataContainer("IntSum"), kPoints));
    const auto trunc = Values<int32_t>(ReadColumn(*impl->GetMetaDataContainer("Trunc"), kPoints));
    const auto max = Values<float>(ReadColumn(*impl->GetMetaDataContainer("Max"), kPoints));
    for (uint32_t i = 0; i < kPoints; ++i) {
        ASSERT_EQ(x2[i], positions[3 * i] * 2) << i;
        ASSERT_EQ(sum[i], 3 * count[i]) << i;
        ASSERT_EQ(trunc[i], static_cast<int32_t>(a[i]) / 2) << i;
        ASSERT_EQ(max[i], b[i] > a[i] ? b[i] : a[i]) << i;
    }
    // Names, types and the chunk kind are those of the registration.
    const auto* column = dynamic_cast<const ZubPCDynamicMetaDataContainer*>(impl->GetMetaDataContainer("Trunc"));
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->GetChunkType(), zubpc::CHUNK_DYNAMIC_METADATA);
    EXPECT_EQ(column->GetFormula(), "A / 2");
    EXPECT_EQ(column->GetInvolvedMetas(), "float");
    EXPECT_EQ(column->GetDataSize(), 4u);
    std::vector<std::string> names;
    ASSERT_EQ(column->ExtractMetaDatasInFormula(names), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{"A"});
}

TEST_F(DynamicCloud, RegistrationAnswers) {
    RegisterComputed();
    EXPECT_EQ(cloud.RegisterDynamicMetaData("X2", "double", "1", ""), S_FALSE);  // the formula is not compared
    EXPECT_EQ(cloud.RegisterDynamicMetaData("A", "float", "1", ""), ZUBPCCONTAINER_E_MISMATCHED_METADATA);
    EXPECT_EQ(cloud.RegisterMetaData("X2", 4), ZUBPCCONTAINER_E_MISMATCHED_METADATA);
    EXPECT_EQ(cloud.RegisterDynamicMetaData("DEF_MINE", "float", "1", ""), ZUBPCCONTAINER_E_RESERVED_NAME);
    EXPECT_EQ(cloud.RegisterDynamicMetaData("a/b", "float", "1", ""), ZUBPCCONTAINER_E_BAD_METADATA_NAME);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cloud.RegisterDynamicMetaData("L", "long", "1", ""), ZUBPCCONTAINER_E_BAD_METADATA_SIZE);
    EXPECT_EQ(cloud.RegisterDynamicMetaData("U", "unsigned", "1", ""), ZUBPCCONTAINER_E_BAD_METADATA_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unsupported Type for Dynamic Container\nUnsupported Type for Dynamic Container\n");
    EXPECT_EQ(cloud.RegisterDynamicMetaData("Long", "float", std::string(70000, '1').c_str(), ""),
              ZUBPCCONTAINER_E_INVALID_FORMULA);
    for (const char* refused : {"DEF_MINE", "L", "U", "Long"}) {
        EXPECT_EQ(impl->GetMetaDataContainer(refused), nullptr) << refused;
        EXPECT_FALSE(impl->IsRegisteredMetaData(refused)) << refused;
    }
    // The index now holds formula columns; a later registration synchronises with it.
    EXPECT_EQ(cloud.RegisterMetaData("Later", 2), S_OK);
    EXPECT_EQ(cloud.RegisterDynamicMetaData("Constant", "short", "7 * 6", ""), S_OK);
    int16_t value = 0;
    ASSERT_EQ(impl->GetMetaDataContainer("Constant")->Read(&value, 1), S_OK);
    EXPECT_EQ(value, 42);
}

TEST_F(DynamicCloud, AnotherCloudOfTheRepositoryTakesTheColumnsWhenItSynchronises) {
    ZubPointCloud other(0);
    ASSERT_EQ(other.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    RegisterComputed();
    EXPECT_EQ(other.GetImpl()->GetMetaDataContainer("X2"), nullptr);
    ASSERT_EQ(other.RegisterMetaData("Later", 2), S_OK);  // synchronises with the index first
    const ZubPCMetaDataContainer* x2 = other.GetImpl()->GetMetaDataContainer("X2");
    ASSERT_NE(x2, nullptr);
    EXPECT_EQ(ReadColumn(*x2, kPoints), ReadColumn(*impl->GetMetaDataContainer("X2"), kPoints));
    // And this cloud takes the other's column in turn.
    ASSERT_EQ(cloud.RegisterMetaData("Latest", 2), S_OK);
    EXPECT_NE(impl->GetMetaDataContainer("Later"), nullptr);
}

TEST_F(DynamicCloud, ReadsThatCannotBeComputed) {
    const struct {
        Registration r;
        HRESULT expected;
        const char* printed;
    } cases[] = {
        {{"Missing", "float", "Gone * 2", "float"}, ZUBPCCONTAINER_E_INVALID_FORMULA, "Gone * 2\n"},  // no such input
        {{"Loop", "float", "Loop + 1", "float"}, ZUBPCCONTAINER_E_INVALID_FORMULA, ""},
        {{"ShortList", "float", "A + B", "float"}, ZUBPCCONTAINER_E_METADATA_NOT_FOUND, ""},
        {{"WrongSize", "double", "A * Count", "double int"}, ZUBPCCONTAINER_E_BAD_METADATA_SIZE, ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(cloud.RegisterDynamicMetaData(c.r.name, c.r.type, c.r.formula, c.r.types), S_OK) << c.r.name;
        HRESULT hr = S_OK;
        testing::internal::CaptureStdout();
        ReadColumn(*impl->GetMetaDataContainer(c.r.name), kPoints, &hr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.r.name;
        EXPECT_EQ(hr, c.expected) << c.r.name;
    }
    // Two columns that read each other.
    ASSERT_EQ(cloud.RegisterDynamicMetaData("P", "float", "Q + 1", "float"), S_OK);
    ASSERT_EQ(cloud.RegisterDynamicMetaData("Q", "float", "P * 2", "float"), S_OK);
    for (const char* name : {"P", "Q"}) {
        HRESULT hr = S_OK;
        ReadColumn(*impl->GetMetaDataContainer(name), kPoints, &hr);
        EXPECT_EQ(hr, ZUBPCCONTAINER_E_INVALID_FORMULA) << name;
    }
}

TEST_F(DynamicCloud, TwoThreadsReadOneColumnAtOnce) {
    RegisterComputed();
    ZubPCMetaDataContainer* column = impl->GetMetaDataContainer("Max");
    const std::vector<uint8_t> expected = ReadColumn(*column, kPoints);
    column->Seek(0);
    std::vector<uint8_t> got[2];
    HRESULT hr[2] = {E_FAIL, E_FAIL};
    std::thread readers[2];
    for (int t = 0; t < 2; ++t) {
        readers[t] = std::thread([&, t] {
            got[t].resize(expected.size());
            hr[t] = S_OK;
            for (int round = 0; round < 5 && SUCCEEDED(hr[t]); ++round) hr[t] = column->Read(got[t].data(), kPoints);
        });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(hr[t], S_OK) << t;
        EXPECT_EQ(got[t], expected) << t;
    }
}

TEST_F(DynamicCloud, LevelOfDetailCopiesComputeFromTheLevelsOfDetail) {
    RegisterComputed();
    ZubPCLODNodeCache* lod = impl->GetLODNodeCache();
    ASSERT_NE(lod, nullptr);
    ASSERT_TRUE(SUCCEEDED(lod->WaitUntilReady()));
    ASSERT_GT(lod->GetPointCount(), 0u);
    ZubPCMetaDataContainer *copy = nullptr, *positions = nullptr;
    ASSERT_EQ(lod->GetLODMetaDataContainer("X2", copy), S_OK);
    ASSERT_EQ(lod->GetLODMetaDataContainer("DEF_POSITION", positions), S_OK);
    EXPECT_EQ(copy->GetNameString(), "X2_LOD_0");
    EXPECT_EQ(copy->GetChunkType(), zubpc::CHUNK_NONE);
    const auto x2 = Values<float>(ReadColumn(*copy, lod->GetPointCount()));
    const auto xyz = Values<float>(ReadColumn(*positions, lod->GetPointCount()));
    for (uint32_t i = 0; i < lod->GetPointCount(); ++i) ASSERT_EQ(x2[i], xyz[3 * i] * 2) << i;
    // The copy of another level is named after it.
    std::unique_ptr<ZubPCMetaDataContainer> level(impl->GetMetaDataContainer("Max")->CreateLODMetadataContainer(12));
    EXPECT_EQ(level->GetNameString(), "Max_LOD_12");
}

TEST_F(DynamicCloud, ColumnsRegisteredBeforeTheBuildAreComputedAfterIt) {
    zubtest::TempDir other;
    ZubPointCloud fresh(0);
    ASSERT_EQ(fresh.AttachLocalDataRepository(JexUnicodeString(other.path().string())), S_FALSE);
    fresh.GetSettings().SetSkipPointSize(true);
    ASSERT_EQ(fresh.RegisterDynamicMetaData("Early", "float", "A + 1", "float"), S_OK);
    AttributesImporter importer;
    ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    ASSERT_EQ(fresh.Import(importer, nullptr, nullptr), S_OK);
    const auto a = Values<float>(ReadColumn(*fresh.GetImpl()->GetMetaDataContainer("A"), kPoints));
    const auto early = Values<float>(ReadColumn(*fresh.GetImpl()->GetMetaDataContainer("Early"), kPoints));
    for (uint32_t i = 0; i < kPoints; ++i) ASSERT_EQ(early[i], a[i] + 1) << i;
}

// Attaches the repository in a child process (the test binary run again) and answers its dump.
std::string DumpInAnotherProcess(const std::filesystem::path& repository) {
    const std::string out = (repository.parent_path() / (repository.filename().string() + "_dump.txt")).string();
    const zubtest::ChildExit end =
        zubtest::ChildProcess::RunTest("DynamicCloudChild.DISABLED_DumpsTheReopenedCloud",
                                       {"ZUBPC_FORMULA_CHILD_DIR=" + repository.string(), "ZUBPC_FORMULA_CHILD_OUT=" + out})
            .Wait();
    if (!end.Succeeded()) return "<child failed>";
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    std::filesystem::remove(out);
    return got.str();
}

// Run in a child process: attaches the cloud that the environment names and writes its dump.
TEST(DynamicCloudChild, DISABLED_DumpsTheReopenedCloud) {
    const char* dir = std::getenv("ZUBPC_FORMULA_CHILD_DIR");
    const char* out = std::getenv("ZUBPC_FORMULA_CHILD_OUT");
    ASSERT_TRUE(dir && out);
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    std::ofstream(out) << Dump(*cloud.GetImpl());
}

TEST_F(DynamicCloud, SavedColumnsReadTheSameInAnotherProcess) {
    RegisterComputed();
    const std::string expected = Dump(*impl);
    ASSERT_NE(expected.find("X2_LOD_0:"), std::string::npos) << expected.substr(0, 200);
    EXPECT_EQ(DumpInAnotherProcess(repo.path()), expected);
}

}  // namespace
