#pragma once
// The result of a cloud's Query: a live view of the points that the cloud's selection keeps, read
// through its const iterators (those of the source cloud). Copies share one proxy, deleted with the
// last copy; the source cloud is never owned.
#include <cstdint>
#include <memory>

#include "cloud/point_cloud_impl.h"
#include "core/zubpc_export.h"

// The implementation behind a point set: it answers the source's const iterators and the point
// count the query found, and nothing else.
class ZUBPC_API ZubPCQueryProxyImpl : public ZubPointCloudImpl {
public:
    explicit ZubPCQueryProxyImpl(ZubPointCloudImpl& source);
    ~ZubPCQueryProxyImpl() override;

    ZubPCConstPointIterator CBegin(const char* name) const override;
    ZubPCConstPointIterator CEnd(const char* name) const override;
    uint64_t GetPointCount() const override { return m_pointCount; }

    void SetPointCount(uint64_t count) { m_pointCount = count; }
    ZubPointCloudImpl& GetSource() const { return m_source; }

private:
    ZubPointCloudImpl& m_source;  // not owned: read only while its token says it lives
    std::shared_ptr<ZubPCLivenessToken> m_sourceLiveness;
    uint64_t m_pointCount = 0;
};

class ZUBPC_API ZubPointSet {
public:
    // Takes the proxy over (none for null).
    explicit ZubPointSet(ZubPCQueryProxyImpl* proxy);
    ZubPointSet(const ZubPointSet&) = default;
    ZubPointSet& operator=(const ZubPointSet&) = default;
    virtual ~ZubPointSet();

    // Over the proxy itself, which holds no data: they dereference to null. Read with CBegin/CEnd.
    ZubPCPointIterator Begin(const char* name);
    ZubPCPointIterator End(const char* name);
    ZubPCConstPointIterator CBegin(const char* name) const;
    ZubPCConstPointIterator CEnd(const char* name) const;
    uint64_t GetPointCount() const;

private:
    std::shared_ptr<ZubPCQueryProxyImpl> m_proxy;
};
