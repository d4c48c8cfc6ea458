#pragma once
// The cloud the host's viewer works on: a point cloud with a block dimension that never computes
// point sizes itself. When the environment defines "VIS_ZUB_MAX_BLOCK" at its construction, its
// implementation walks with the traversal loop meant for block clouds.
#include <cstdint>

#include "cloud/point_cloud.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZUBPC_API ZubBlockCloud : public ZubPointCloud {
public:
    static constexpr const char* kMaxBlockVariable = "VIS_ZUB_MAX_BLOCK";

    // A cloud of usage 0 with block dimension 0.
    ZubBlockCloud();
    // Takes over the other cloud's implementation; the other cloud keeps none.
    explicit ZubBlockCloud(ZubPointCloud&& other);
    ~ZubBlockCloud() override;

    // Meta-class "ZubBlockCloud" (kind 1, parent the meta-class of ZubPointCloud), made once.
    static const JexMetaClass* MetaObject();
    static const JexUuid& ClassId();
    static std::string ClassName();
    static JexComponent* CreateItself() { return nullptr; }
    const JexMetaClass* GetMetaObject() const override;

    // Every implementation the block cloud holds skips point sizes, and uses the block-cloud loop
    // when the variable was defined at construction.
    void SetImpl(ZubPointCloudImpl* impl) override;

    // A block cloud sharing this one's repository, with the same block dimension; null when memory
    // runs out. hr: S_FALSE when this cloud is not attached (the copy is then unattached too), else
    // the attachment's result (a failed copy holds no implementation).
    ZubBlockCloud* CopyAndShareRepository(HRESULT& hr);

    void GetBlockDimension(double& x, double& y, double& z) const;
    void SetBlockDimension(double x, double y, double z);

private:
    explicit ZubBlockCloud(zubpc::Usage usage);

    double m_blockDimension[3] = {0, 0, 0};
    bool m_blockLoop;  // "VIS_ZUB_MAX_BLOCK" was defined at construction
};
