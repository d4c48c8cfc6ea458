#include "core/point_cloud_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/environment.h"
#include "support/child_process.h"

extern char** environ;

namespace {

const char* const kVariables[] = {
    "ZUBPC_BUILDER_MAX_BYTES",        "ZUBPC_BUILDER_MAX_LEAF_POINTS",     "ZUBPC_BUILDER_REMOVE_DUPLICATES",
    "ZUBPC_BUILDER_TRANSFORM_ORIGIN", "ZUBPC_BUILDER_SKIP_POINT_SIZE",     "ZUBPC_BUILDER_MAX_LOD_POINTS",
    "ZUBPC_BUILDER_LOD_POINTS",       "ZUBPC_BUILDER_MAX_LOD_NODE_POINTS", "ZUBPC_BUILDER_MAX_LOD_LEVEL",
    "ZUBPC_BUILDER_LOD_COVERAGE_RADIUS", "ZUBPC_CACHE_MAX_PAGE_SIZE",      "ZUBPC_CACHE_MAX_L1_PAGES",
    "ZUBPC_CACHE_MAX_L2_PAGES",       "ZUBPC_CACHE_MAX_BYTES",             "ZUBPC_IMPORT_MAX_BYTES",
    "ZUBPC_LOD_PERCENTAGE",           "ZUBPC_NODE_MAX_SIZE",
};

// Sets the given variables, re-reads the defaults and restores everything afterwards.
class SettingsEnvironment : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override {
        Clear();
        ZubPointCloudSettings::ResetDefaultsToCompiled();
    }
    static void Clear() {
        for (const char* v : kVariables) unsetenv(v);
    }
    static ZubPointCloudSettings With(std::initializer_list<std::pair<const char*, const char*>> vars) {
        Clear();
        for (const auto& [k, v] : vars) setenv(k, v, 1);
        ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
        return ZubPointCloudSettings();
    }
};

uint64_t Capped(uint64_t value) {
    const uint64_t available = JexGetAvailablePhysicalMemory();
    return available < value ? available / 2 : value;
}

TEST_F(SettingsEnvironment, CompiledDefaultsWithoutEnvironment) {
    const ZubPointCloudSettings s = With({});
    EXPECT_EQ(s.GetMaxBuilderBytes(), Capped(0x100000000ull));
    EXPECT_EQ(s.GetMaxCacheBytes(), Capped(0x80000000ull));
    EXPECT_EQ(s.GetMaxImporterBytes(), Capped(0x100000ull));
    EXPECT_EQ(s.GetMaxAccelContCacheBytes(), 0x800000u);
    EXPECT_EQ(s.GetMaxBuilderLeafPoints(), 65536u);
    EXPECT_TRUE(s.GetRemoveDuplicates());
    EXPECT_FALSE(s.GetBuilderTransformOrigin());
    EXPECT_FALSE(s.GetSkipPointSize());
    EXPECT_EQ(s.GetPointPerPage(), 65536u);
    EXPECT_EQ(s.GetMaxL1CachePage(), 512u);
    EXPECT_EQ(s.GetMaxL2CachePage(), 1024u);
    EXPECT_EQ(s.GetLoadableNode(), 0u);
    EXPECT_EQ(s.GetNodeMaxSize(), 65536u);  // one page while the loadable-node count is 0
    EXPECT_EQ(s.GetMaxLODPoints(), 0x2000000u);
    EXPECT_EQ(s.GetLODPoints(), 0u);
    EXPECT_EQ(s.GetMaxLODNodePoints(), 0u);
    EXPECT_EQ(s.GetMaxLODLevel(), 10u);
    EXPECT_FLOAT_EQ(s.GetLODCoverageRadius(), -1.0f);
    EXPECT_EQ(s.GetLODPercentage(), 10u);
    EXPECT_EQ(ZubPointCloudSettings::MaxImporterBytes(), 0x100000u);
}

struct EnvCase {
    const char* variable;
    const char* value;
    std::function<bool(const ZubPointCloudSettings&)> check;
};

TEST_F(SettingsEnvironment, EachVariableReachesItsField) {
    const std::vector<EnvCase> cases = {
        {"ZUBPC_BUILDER_MAX_BYTES", "123456", [](auto& s) { return s.GetMaxBuilderBytes() == 123456u; }},
        {"ZUBPC_BUILDER_MAX_LEAF_POINTS", "777", [](auto& s) { return s.GetMaxBuilderLeafPoints() == 777u; }},
        {"ZUBPC_BUILDER_REMOVE_DUPLICATES", "0", [](auto& s) { return !s.GetRemoveDuplicates(); }},
        // A text that is no number keeps the default.
        {"ZUBPC_BUILDER_REMOVE_DUPLICATES", "abc", [](auto& s) { return s.GetRemoveDuplicates(); }},
        {"ZUBPC_BUILDER_MAX_LEAF_POINTS", "lots", [](auto& s) { return s.GetMaxBuilderLeafPoints() == 65536u; }},
        {"ZUBPC_CACHE_MAX_PAGE_SIZE", "", [](auto& s) { return s.GetPointPerPage() == 65536u; }},
        {"ZUBPC_NODE_MAX_SIZE", "x5", [](auto& s) { return s.GetLoadableNode() == 0u; }},
        {"ZUBPC_BUILDER_REMOVE_DUPLICATES", "2", [](auto& s) { return s.GetRemoveDuplicates(); }},
        {"ZUBPC_BUILDER_TRANSFORM_ORIGIN", "1", [](auto& s) { return s.GetBuilderTransformOrigin(); }},
        {"ZUBPC_BUILDER_SKIP_POINT_SIZE", " -3", [](auto& s) { return s.GetSkipPointSize(); }},
        {"ZUBPC_BUILDER_MAX_LOD_POINTS", "99", [](auto& s) { return s.GetMaxLODPoints() == 99u; }},
        {"ZUBPC_BUILDER_LOD_POINTS", "5000x", [](auto& s) { return s.GetLODPoints() == 5000u; }},
        {"ZUBPC_BUILDER_MAX_LOD_NODE_POINTS", "4096", [](auto& s) { return s.GetMaxLODNodePoints() == 4096u; }},
        {"ZUBPC_BUILDER_MAX_LOD_LEVEL", "65548", [](auto& s) { return s.GetMaxLODLevel() == 12u; }},  // low 16 bits
        {"ZUBPC_BUILDER_LOD_COVERAGE_RADIUS", "0.25", [](auto& s) { return s.GetLODCoverageRadius() == 0.25f; }},
        {"ZUBPC_CACHE_MAX_PAGE_SIZE", "131072", [](auto& s) { return s.GetPointPerPage() == 131072u; }},
        {"ZUBPC_CACHE_MAX_L1_PAGES", "64", [](auto& s) { return s.GetMaxL1CachePage() == 64u; }},
        {"ZUBPC_CACHE_MAX_L2_PAGES", "128", [](auto& s) { return s.GetMaxL2CachePage() == 128u; }},
        {"ZUBPC_CACHE_MAX_BYTES", "1048576", [](auto& s) { return s.GetMaxCacheBytes() == 1048576u; }},
        {"ZUBPC_IMPORT_MAX_BYTES", "2048", [](auto& s) { return s.GetMaxImporterBytes() == 2048u; }},
        {"ZUBPC_LOD_PERCENTAGE", "25", [](auto& s) { return s.GetLODPercentage() == 25u; }},
        {"ZUBPC_NODE_MAX_SIZE", "5000", [](auto& s) { return s.GetLoadableNode() == 5000u; }},
        {"ZUBPC_NODE_MAX_SIZE", "100000", [](auto& s) { return s.GetLoadableNode() == 65536u; }},
        // A negative value wraps in an unsigned field; no range check is made.
        {"ZUBPC_BUILDER_MAX_LEAF_POINTS", "-1", [](auto& s) { return s.GetMaxBuilderLeafPoints() == 0xFFFFFFFFu; }},
    };
    for (const auto& c : cases) {
        const ZubPointCloudSettings s = With({{c.variable, c.value}});
        EXPECT_TRUE(c.check(s)) << c.variable << "=" << c.value;
    }
}

TEST_F(SettingsEnvironment, NodeSizeIsBoundedByThePageSizeBeforeItIsRead) {
    const ZubPointCloudSettings s = With({{"ZUBPC_CACHE_MAX_PAGE_SIZE", "1000"}, {"ZUBPC_NODE_MAX_SIZE", "5000"}});
    EXPECT_EQ(s.GetPointPerPage(), 1000u);
    EXPECT_EQ(s.GetLoadableNode(), 5000u);
    EXPECT_EQ(s.GetNodeMaxSize(), 5000u);
}

TEST_F(SettingsEnvironment, GlobalRecordIgnoresTheEnvironment) {
    const ZubPointCloudSettings s = With({{"ZUBPC_BUILDER_MAX_LEAF_POINTS", "17"}});
    EXPECT_EQ(s.GetMaxBuilderLeafPoints(), 17u);
    EXPECT_EQ(ZubPointCloudSettings::GlobalDefault().GetMaxBuilderLeafPoints(), 65536u);
    EXPECT_EQ(&ZubPointCloudSettings::GlobalDefault(), &ZubPointCloudSettings::GlobalDefault());
}

TEST(Settings, SetterRules) {
    ZubPointCloudSettings s;
    s.SetPointPerPage(100);
    EXPECT_EQ(s.GetPointPerPage(), 65536u);  // never shrinks
    s.SetPointPerPage(100000);
    EXPECT_EQ(s.GetPointPerPage(), 100000u);
    s.SetLoadableNode(1000000);
    EXPECT_EQ(s.GetLoadableNode(), 100000u);  // at most one page
    s.SetLoadableNode(10);
    EXPECT_EQ(s.GetLoadableNode(), 10u);
    EXPECT_EQ(s.GetNodeMaxSize(), 10u);

    // The available memory is queried at each call and moves a little between calls.
    const uint64_t available = JexGetAvailablePhysicalMemory();
    s.SetMaxCacheBytes(2 * available);
    EXPECT_NEAR(double(s.GetMaxCacheBytes()), double(available / 2), available * 0.1);
    s.SetMaxBuilderBytes(~uint64_t{0});
    EXPECT_NEAR(double(s.GetMaxBuilderBytes()), double(available / 2), available * 0.1);
    s.SetMaxImporterBytes(4096);
    EXPECT_EQ(s.GetMaxImporterBytes(), 4096u);

    s.SetMaxLODLevel(-1);
    EXPECT_EQ(s.GetMaxLODLevel(), 0xFFFFu);  // stored signed, read back unsigned
    s.SetMaxAccelContCacheBytes(~uint64_t{0});
    EXPECT_EQ(s.GetMaxAccelContCacheBytes(), ~uint64_t{0});
}

// Run in a child process started with the environment below: what the library read at load.
TEST(SettingsAtLoad, DISABLED_ChildSeesEnvironmentReadAtLoad) {
    const ZubPointCloudSettings s;
    EXPECT_EQ(s.GetMaxBuilderLeafPoints(), 4321u);
    EXPECT_EQ(s.GetLoadableNode(), 300u);
    EXPECT_EQ(s.GetPointPerPage(), 200u);
    EXPECT_EQ(ZubPointCloudSettings::GlobalDefault().GetMaxBuilderLeafPoints(), 65536u);
}

TEST(SettingsAtLoad, EnvironmentIsReadWhenTheLibraryLoads) {
    const zubtest::ChildExit end =
        zubtest::ChildProcess::RunTest("SettingsAtLoad.DISABLED_ChildSeesEnvironmentReadAtLoad",
                                       {"ZUBPC_BUILDER_MAX_LEAF_POINTS=4321", "ZUBPC_NODE_MAX_SIZE=300",
                                        "ZUBPC_CACHE_MAX_PAGE_SIZE=200"})
            .Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0) << "the child's checks failed";
}

}  // namespace
