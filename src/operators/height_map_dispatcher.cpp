#include "operators/height_map_dispatcher.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/result_codes.h"

namespace {

struct PositionLayout {
    uint32_t Offset = 0;
    uint32_t Size = 0;
    uint32_t Stride = 0;
};

void ReadXY(const char* record, const PositionLayout& layout, double& x, double& y) {
    x = 0;
    y = 0;
    if (layout.Size == 12) {
        float p[2];
        std::memcpy(p, record + layout.Offset, sizeof(p));
        x = p[0];
        y = p[1];
    } else if (layout.Size == 24) {
        double p[2];
        std::memcpy(p, record + layout.Offset, sizeof(p));
        x = p[0];
        y = p[1];
    }
}

// Half-open on both axes, closed on the batch's upper boundary.
bool InTile(double c, double lo, double hi, double upper) { return (lo <= c && c < hi) || (c == hi && hi == upper); }

bool HasPoints(const ZubPointCloudNode& node) {
    return node.GetClusterPoints() != 0 && node.GetId() != ZubPointCloudNode::kInvalidId && node.GetOwner();
}

// Copies every byte of the tile's records but the position back into the dispatched records.
void WriteBack(const char* source, const std::vector<bool>& selected, const char* copies, const PositionLayout& layout) {
    char* target = const_cast<char*>(source);
    const uint64_t positionEnd = uint64_t{layout.Offset} + layout.Size;
    uint64_t next = 0;
    for (uint64_t j = 0; j < selected.size(); ++j) {
        if (!selected[j]) continue;
        char* record = target + j * layout.Stride;
        const char* copy = copies + next++ * layout.Stride;
        std::memcpy(record, copy, layout.Offset);
        if (positionEnd < layout.Stride) std::memcpy(record + positionEnd, copy + positionEnd, layout.Stride - positionEnd);
    }
}

}  // namespace

ZubPCHeightMapDispatcher::ZubPCHeightMapDispatcher() = default;
ZubPCHeightMapDispatcher::ZubPCHeightMapDispatcher(const ZubPCHeightMapDispatcher& other) = default;
ZubPCHeightMapDispatcher& ZubPCHeightMapDispatcher::operator=(const ZubPCHeightMapDispatcher& other) = default;
ZubPCHeightMapDispatcher::~ZubPCHeightMapDispatcher() = default;

HRESULT ZubPCHeightMapDispatcher::Dispatch(Batch batch) {
    batch.clear();
    return ZUBPCOPERATOR_E_UNEXPECTED;
}

HRESULT ZubPCHeightMapDispatcher::DispatchSample(Batch batch, Tile tile, Selection& selection) {
    PositionLayout layout;
    layout.Offset = GetMetaDataOffset("DEF_POSITION");
    layout.Size = GetMetaDataSize("DEF_POSITION");
    layout.Stride = GetTotalMetaDataSize();
    double upperX = -DBL_MAX, upperY = -DBL_MAX;
    for (const auto& [records, node] : batch) {
        double lo[3], hi[3];
        if (!node.GetBoundingBox(lo, hi)) continue;
        upperX = std::max(upperX, hi[0]);
        upperY = std::max(upperY, hi[1]);
    }
    selection.assign(batch.size(), {});
    std::vector<std::unique_ptr<char[]>> copies(batch.size());
    Batch filtered;
    filtered.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& [records, node] = batch[i];
        ZubPointCloudNode copy = node;
        copy.SetClusterPoints(0);
        const uint64_t count = node.GetClusterPoints();
        if (!HasPoints(node) || !records || layout.Stride == 0) {
            filtered.emplace_back(nullptr, copy);
            continue;
        }
        if (count > SIZE_MAX / layout.Stride) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        copies[i].reset(new (std::nothrow) char[count * layout.Stride]);
        if (!copies[i]) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        selection[i].assign(count, false);
        uint64_t kept = 0;
        for (uint64_t j = 0; j < count; ++j) {
            const char* record = records + j * layout.Stride;
            double x, y;
            ReadXY(record, layout, x, y);
            if (!InTile(x, tile[0], tile[1], upperX) || !InTile(y, tile[2], tile[3], upperY)) continue;
            selection[i][j] = true;
            std::memcpy(copies[i].get() + kept++ * layout.Stride, record, layout.Stride);
        }
        copy.SetClusterPoints(kept);
        filtered.emplace_back(copies[i].get(), copy);
    }
    const HRESULT hr = OnTile(std::move(filtered), tile);
    if (hr != S_OK) return hr;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (copies[i]) WriteBack(std::get<0>(batch[i]), selection[i], copies[i].get(), layout);
    }
    return hr;
}
