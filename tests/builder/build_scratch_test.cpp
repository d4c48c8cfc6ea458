#include "builder/build_scratch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every stream a build leaves behind when it is killed is known as scratch, among them the parts of
// the raw dump and of a merge cut into key ranges; the saved cloud's streams and look-alikes are not.
TEST(BuildScratch, KnowsEveryStreamOfAnUnfinishedBuild) {
    struct Case {
        const char* name;
        bool scratch;
    };
    const Case cases[] = {
        {"T_RAWDATA", true},     {"SORTED", true},        {"SORTED_TMP", true},      {"tmp_OCTREE_NODES", true},
        {"T_SORTED_0", true},    {"T_SORTED_17", true},   {"SORTED_1", true},        {"SORTED_12", true},
        {"SORTED_TMP_1", true},  {"SORTED_TMP_30", true}, {"T_SORTED_", false},      {"SORTED_", false},
        {"SORTED_TMP_", false},  {"SORTED_1a", false},    {"SORTED_TMP_x", false},   {"XSORTED_1", false},
        {"DEF_POSITION", false}, {"DEF_COLOR", false},    {"T_SORTED_1_2", false},   {"", false},
        {"T_RAWDATA_1", true},   {"T_RAWDATA_3", true},   {"T_RAWDATA_", false},     {"T_RAWDATA_1x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(zubpc::builder::IsScratchStreamName(c.name), c.scratch) << c.name;
}

}  // namespace
