// Where each metadata of one layout lies in the records of another.
#include <gtest/gtest.h>

#include "cloud/metadata_mapping.h"
#include "core/metadata_info.h"

namespace {

TEST(MetaDataMapping, MapsTheNamesOfEqualSizeToTheTargetsOffsets) {
    ZubPCMetaDataInfo source, target;
    source.RegisterMetaData("DEF_POSITION", 12);
    source.RegisterMetaData("DEF_COLOR", 4);
    source.RegisterMetaData("Intensity", 4);
    source.RegisterMetaData("OnlyHere", 2);
    target.RegisterMetaData("Intensity", 8);  // same name, another size: not mapped
    target.RegisterMetaData("DEF_COLOR", 4);
    target.RegisterMetaData("DEF_POSITION", 12);
    ZubPCMetaDataMapping mapping;
    EXPECT_EQ(mapping.Build(&source, &target), 2u);
    ASSERT_EQ(mapping.GetEntries().size(), 4u);
    struct Row {
        const char* name;
        bool mapped;
    } rows[] = {{"DEF_POSITION", true}, {"DEF_COLOR", true}, {"Intensity", false}, {"OnlyHere", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t i = 0;
        while (std::string(source.GetMetaDataName(i)) != r.name) ++i;
        EXPECT_EQ(mapping[i].mapped != 0, r.mapped);
        EXPECT_EQ(mapping[i].offset, r.mapped ? target.GetMetaDataOffset(std::string_view(r.name)) : 0u);
    }
    // Mapping again moves the offset without counting twice; a new entry counts.
    uint32_t colour = 0;
    while (std::string(source.GetMetaDataName(colour)) != "DEF_COLOR") ++colour;
    mapping.Map(colour, 40);
    EXPECT_EQ(mapping.GetCount(), 2u);
    EXPECT_EQ(mapping[colour].offset, 40u);
    uint32_t only = 0;
    while (std::string(source.GetMetaDataName(only)) != "OnlyHere") ++only;
    mapping.Map(only, 44);
    EXPECT_EQ(mapping.GetCount(), 3u);
    mapping.Clear();
    EXPECT_EQ(mapping.GetCount(), 0u);
    EXPECT_TRUE(mapping.GetEntries().empty());
    EXPECT_EQ(mapping.GetSource(), nullptr);
}

}  // namespace
