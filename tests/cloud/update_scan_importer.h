#pragma once
// The importer of the update tests: pushes given points in the precision that the import asks for
// through "DoublePrecision" (single precision without it), or fails when told to, and notes whether
// the cloud carried a moment accumulator while the points went in.
#include <cstdint>
#include <vector>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud_impl.h"
#include "importers/importer.h"

namespace zubtest {

class UpdateScanImporter : public ZubPCImporter {
public:
    std::vector<double> xyz;
    HRESULT failure = S_OK;
    bool sawAccumulator = false;

    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "scan";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        sawAccumulator = cloud.GetMomentAccumulator() != nullptr;
        if (FAILED(failure)) return failure;
        bool doubles = false;
        GetOption("DoublePrecision", doubles);
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(doubles ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION));
        const auto n = static_cast<uint32_t>(xyz.size() / 3);
        if (n == 0) return S_OK;
        if (doubles) {
            ZUB_RETURN_IF_FAILED(buffer->FillPoints(reinterpret_cast<const char*>(xyz.data()), n));
        } else {
            const std::vector<float> narrow(xyz.begin(), xyz.end());
            ZUB_RETURN_IF_FAILED(buffer->FillPoints(reinterpret_cast<const char*>(narrow.data()), n));
        }
        return buffer->Append();
    }
};

}  // namespace zubtest
