#include "cloud/point_set.h"

#include <new>

ZubPCQueryProxyImpl::ZubPCQueryProxyImpl(ZubPointCloudImpl& source)
    : ZubPointCloudImpl(source.GetUsage(), 1), m_source(source), m_sourceLiveness(source.GetLivenessToken()) {}

ZubPCQueryProxyImpl::~ZubPCQueryProxyImpl() = default;

// A source that is gone answers empty iterators.
ZubPCConstPointIterator ZubPCQueryProxyImpl::CBegin(const char* name) const {
    const ZubPCLivenessToken::Use use(m_sourceLiveness);
    return use.Alive() ? m_source.CBegin(name) : ZubPCConstPointIterator{};
}
ZubPCConstPointIterator ZubPCQueryProxyImpl::CEnd(const char* name) const {
    const ZubPCLivenessToken::Use use(m_sourceLiveness);
    return use.Alive() ? m_source.CEnd(name) : ZubPCConstPointIterator{};
}

ZubPointSet::ZubPointSet(ZubPCQueryProxyImpl* proxy) : m_proxy(proxy) {}
ZubPointSet::~ZubPointSet() = default;

ZubPCPointIterator ZubPointSet::Begin(const char* name) { return m_proxy ? m_proxy->Begin(name) : ZubPCPointIterator{}; }
ZubPCPointIterator ZubPointSet::End(const char* name) { return m_proxy ? m_proxy->End(name) : ZubPCPointIterator{}; }
ZubPCConstPointIterator ZubPointSet::CBegin(const char* name) const {
    return m_proxy ? m_proxy->CBegin(name) : ZubPCConstPointIterator{};
}
ZubPCConstPointIterator ZubPointSet::CEnd(const char* name) const {
    return m_proxy ? m_proxy->CEnd(name) : ZubPCConstPointIterator{};
}
uint64_t ZubPointSet::GetPointCount() const { return m_proxy ? m_proxy->GetPointCount() : 0; }

HRESULT ZubPointCloudImpl::CreatePointSet(ZubPointSet*& out, ZubPCQueryProxyImpl* proxy) {
    out = new (std::nothrow) ZubPointSet(proxy);
    if (out) return S_OK;
    delete proxy;
    return E_OUTOFMEMORY;
}
