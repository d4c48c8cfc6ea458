#include "operators/block_cloud.h"

#include <mutex>
#include <new>

#include "cloud/point_cloud_impl.h"
#include "host/environment.h"

namespace {
bool BlockLoopRequested() { return JexGetEnv(ZubBlockCloud::kMaxBlockVariable).has_value(); }
}  // namespace

ZubBlockCloud::ZubBlockCloud() : ZubBlockCloud(zubpc::Usage{0}) {}

ZubBlockCloud::ZubBlockCloud(zubpc::Usage usage) : ZubPointCloud(usage), m_blockLoop(BlockLoopRequested()) {}

ZubBlockCloud::ZubBlockCloud(ZubPointCloud&& other) : ZubBlockCloud(other.GetUsage()) {
    SetImpl(TakeImpl(other));
}

ZubBlockCloud::~ZubBlockCloud() = default;

const JexMetaClass* ZubBlockCloud::MetaObject() {
    static const JexMetaClass* meta = [] {
        const JexMetaClass* parent = ZubPointCloud::MetaObject();
        std::lock_guard guard(JexObjectModelGuard());
        static const JexMetaClass m("ZubBlockCloud", 1, parent, "ZubPointCloud", sizeof(ZubBlockCloud),
                                    &ZubBlockCloud::CreateItself);
        return &m;
    }();
    return meta;
}

const JexUuid& ZubBlockCloud::ClassId() { return MetaObject()->GetClassId(); }
std::string ZubBlockCloud::ClassName() { return MetaObject()->GetClassName(); }
const JexMetaClass* ZubBlockCloud::GetMetaObject() const { return MetaObject(); }

void ZubBlockCloud::SetImpl(ZubPointCloudImpl* impl) {
    ZubPointCloud::SetImpl(impl);
    if (!impl) return;
    impl->GetSettings().SetSkipPointSize(true);
    if (m_blockLoop) impl->SetBlockCloud(true);
}

ZubBlockCloud* ZubBlockCloud::CopyAndShareRepository(HRESULT& hr) {
    auto* copy = new (std::nothrow) ZubBlockCloud(GetUsage());
    if (!copy) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
    copy->SetBlockDimension(m_blockDimension[0], m_blockDimension[1], m_blockDimension[2]);
    ZubPointCloudImpl* impl = GetImpl();
    if (!impl || !impl->IsAttached()) {
        hr = S_FALSE;
        return copy;
    }
    hr = ZubPointCloudImpl::s_AttachDataRepository(*copy, impl->ShareDataRepository());
    if (FAILED(hr)) copy->SetImpl(nullptr);
    return copy;
}

void ZubBlockCloud::GetBlockDimension(double& x, double& y, double& z) const {
    x = m_blockDimension[0];
    y = m_blockDimension[1];
    z = m_blockDimension[2];
}

void ZubBlockCloud::SetBlockDimension(double x, double y, double z) {
    m_blockDimension[0] = x;
    m_blockDimension[1] = y;
    m_blockDimension[2] = z;
}
