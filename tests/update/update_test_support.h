#pragma once
// Small built clouds of given positions (float or double) for the update's estimates and overlap
// steps, and dispatchers that write or read the overlap byte of every point by its position.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "operators/operator_dispatch_config.h"
#include "support/test_support.h"
#include "update/update_overlap.h"

namespace updtest {

template <typename T>
using Position = std::array<T, 3>;

template <typename T>
constexpr zubpc::CoordinateSystem kSystem = sizeof(T) == 4 ? zubpc::SINGLE_PRECISION : zubpc::DOUBLE_PRECISION;

// A cloud built from the points, leaves of at most `leafPoints` points.
template <typename T>
struct BuiltCloud {
    explicit BuiltCloud(const std::vector<Position<T>>& points, uint32_t leafPoints = 400) {
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        EXPECT_EQ(cloud.RegisterPosition(kSystem<T>), S_OK);
        ZubPCInputBuffer* buffer = nullptr;
        EXPECT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
        if (!buffer) return;
        EXPECT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(points.data()), static_cast<uint32_t>(points.size())),
                  S_OK);
        EXPECT_EQ(buffer->Append(), S_OK);
        built = cloud.ReleaseInputBuffer(buffer, nullptr);
        requested = points.size();
    }
    ::testing::AssertionResult Ready() const {
        if (FAILED(built)) return ::testing::AssertionFailure() << "the build answered " << std::hex << built;
        if (cloud.GetPointCount() != requested)
            return ::testing::AssertionFailure() << "built " << cloud.GetPointCount() << " of " << requested;
        return ::testing::AssertionSuccess();
    }
    ZubPointCloudImpl& impl() { return *cloud.GetImpl(); }

    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
    HRESULT built = E_FAIL;
    uint64_t requested = 0;
};

// Visits every point with its position and overlap byte; `edit` may change the byte.
template <typename T>
class OverlapVisitor : public ZubPCDispatcher {
public:
    using Edit = std::function<void(const Position<T>&, uint8_t&)>;
    explicit OverlapVisitor(Edit edit, bool write) : m_edit(std::move(edit)), m_write(write) {
        RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        RequestData(zubpc::kUpdOverlapName, zubpc::StreamFlags(write ? 7 : 13));
    }
    HRESULT Dispatch(Batch batch) override {
        if (batch.empty() || !std::get<0>(batch.front())) return E_FAIL;
        char* records = const_cast<char*>(std::get<0>(batch.front()));
        const uint32_t stride = GetTotalMetaDataSize(), position = GetMetaDataOffset("DEF_POSITION"),
                       overlap = GetMetaDataOffset(zubpc::kUpdOverlapName);
        std::lock_guard lock(m_mutex);
        for (uint64_t i = 0; i < std::get<1>(batch.front()).GetClusterPoints(); ++i) {
            Position<T> p;
            std::memcpy(p.data(), records + i * stride + position, sizeof(p));
            uint8_t byte = static_cast<uint8_t>(records[i * stride + overlap]);
            m_edit(p, byte);
            records[i * stride + overlap] = static_cast<char>(byte);
        }
        return m_write ? S_OK : S_FALSE;  // a reading dispatcher may not report changes
    }

private:
    Edit m_edit;
    bool m_write;
    std::mutex m_mutex;
};

// The overlap byte of every point, by position.
template <typename T>
std::map<Position<T>, uint8_t> ReadOverlap(ZubPointCloudImpl& cloud) {
    std::map<Position<T>, uint8_t> bytes;
    OverlapVisitor<T> reader([&](const Position<T>& p, uint8_t& b) { bytes[p] = b; }, false);
    EXPECT_TRUE(SUCCEEDED(cloud.Dispatch(&reader, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f),
                                         zubpc::DEPTH_FIRST)));
    return bytes;
}

// Registers the overlap byte and sets it to byteAt(position) for every point.
template <typename T>
void WriteOverlap(ZubPointCloudImpl& cloud, const std::function<uint8_t(const Position<T>&)>& byteAt) {
    ASSERT_TRUE(SUCCEEDED(cloud.RegisterMetaData(zubpc::kUpdOverlapName, 1, true)));
    OverlapVisitor<T> writer([&](const Position<T>& p, uint8_t& b) { b = byteAt(p); }, true);
    ASSERT_TRUE(SUCCEEDED(cloud.Dispatch(&writer, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f),
                                         zubpc::DEPTH_FIRST)));
}

// A grid of nx x ny points at z, spacing s, from (x0, y0).
template <typename T>
void AddGrid(std::vector<Position<T>>& points, double x0, double y0, int nx, int ny, double s, double z) {
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) points.push_back({T(x0 + i * s), T(y0 + j * s), T(z)});
}

}  // namespace updtest
