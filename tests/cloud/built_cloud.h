#pragma once
// A small cloud built from given single-precision points in a temporary repository, and the points
// of its nodes as stored.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/metadata_containers.h"
#include "host/unicode_string.h"
#include "support/test_support.h"

namespace qtest {

class BuiltCloud {
public:
    // `xyz` holds three floats per point; leaves hold at most `leafPoints` points.
    BuiltCloud(const std::vector<float>& xyz, uint32_t leafPoints) {
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        EXPECT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        ZubPCInputBuffer* buffer = nullptr;
        EXPECT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
        const uint32_t count = static_cast<uint32_t>(xyz.size() / 3);
        EXPECT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(xyz.data()), count), S_OK);
        EXPECT_EQ(buffer->Append(), S_OK);
        EXPECT_TRUE(SUCCEEDED(cloud.ReleaseInputBuffer(buffer, nullptr)));
        EXPECT_EQ(cloud.GetPointCount(), count);
    }

    // The node's points in the cloud's order.
    std::vector<std::array<float, 3>> Points(const ZubPointCloudNode& node) const {
        std::vector<std::array<float, 3>> out(node.GetClusterPoints());
        ZubPCMetaDataContainer* column = cloud.GetImpl()->GetMetaDataContainer("DEF_POSITION");
        std::unique_ptr<ZubPCContainer> copy(column ? column->Clone() : nullptr);
        auto* reader = dynamic_cast<ZubPCMetaDataContainer*>(copy.get());
        EXPECT_NE(reader, nullptr);
        if (!reader || out.empty()) return out;
        reader->Seek(node.GetFirstPoint());
        EXPECT_EQ(reader->Read(out.data(), out.size()), S_OK);
        return out;
    }

    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
};

}  // namespace qtest
