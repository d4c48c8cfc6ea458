#pragma once
// Flags, point by point, the points of one cloud (or version) that have no point at exactly the same
// position in another: a double dispatcher run with the cloud to mark as the main side. Each main
// record gets one byte at the flag metadata: 0 when an identical point exists on the other side,
// the flag value otherwise.
//
// Both sides must share one Morton frame (the functor of the cloud given to the constructor, e.g.
// two versions of one repository): inside a node the records ascend by Morton code, so runs of
// equal codes are matched by one linear merge and only the points of a run are compared exactly.
// The caller requests "DEF_POSITION" on both sides and the flag metadata for writing on the main
// side before the dispatch; the comparator requests nothing itself.
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "builder/morton.h"
#include "cloud/double_dispatcher.h"
#include "core/zubpc_export.h"
#include "host/unicode_string.h"

class ZubPointCloudImpl;

template <typename T>
class ZUBPC_API ZubPCOctreeIterationComparator : public ZubPCDoubleDispatcher {
public:
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;

    // Orders positions (three T, possibly unaligned) by x, then y, then z, exactly. Positions with
    // a NaN are never handed to it: they would break the order.
    struct PointComparator {
        bool operator()(const char* a, const char* b) const {
            T pa[3];
            T pb[3];
            std::memcpy(pa, a, sizeof(pa));
            std::memcpy(pb, b, sizeof(pb));
            if (pa[0] != pb[0]) return pa[0] < pb[0];
            if (pa[1] != pb[1]) return pa[1] < pb[1];
            return pa[2] < pb[2];
        }
    };
    // Position -> record index of the run.
    using PointMap = std::map<const char*, uint64_t, PointComparator>;

    ZubPCOctreeIterationComparator(ZubPointCloudImpl& cloud, const JexUnicodeString& metadataName,
                                   unsigned char flagValue);
    ZubPCOctreeIterationComparator(const ZubPCOctreeIterationComparator& other);
    ~ZubPCOctreeIterationComparator() override;

    // Takes the flag and position layouts of both sides. A flag metadata that is not in the main
    // layout, a position size other than three T, or a field that ends past its record is refused
    // (the bytes written would land in another column or another record).
    HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                        const zubpc::TraversalConfig& traversal) override;
    // E_UNEXPECTED unless the main batch holds exactly one node; S_FALSE for a main node without
    // points.
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;

private:
    // One other node with records, in code order.
    struct OtherNode {
        const char* records;
        uint64_t count;
    };
    // A place in the other sequence: node, record.
    struct Cursor {
        size_t node = 0;
        uint64_t record = 0;
    };

    // Flags (or clears) the main records [first, first + count) against the other run.
    void ComparePoints(char* main, uint64_t count, const std::vector<const char*>& otherRun, PointMap& map) const;
    uint64_t GetMortonCode(const Functor& functor, const char* buffer, uint64_t index, int side) const;
    // (index, code) of the record where a merge from `code` starts in one other node: (0, code of
    // record 0) when code is at or below it, (count, 0) when every record lies below, else the last
    // record below code.
    std::pair<uint64_t, uint64_t> GetPointIndex(const Functor& functor, const OtherNode& node, uint64_t code) const;
    const char* GetPosition(const char* buffer, uint64_t index, int side) const;
    HRESULT CheckLayout() const;
    void Flag(char* main, uint64_t index, uint8_t value) const {
        main[index * m_mainRecordStride + m_metadataOffset] = static_cast<char>(value);
    }

    ZubPointCloudImpl* m_cloud;  // not owned
    JexUnicodeString m_metadataName;
    uint8_t m_flagValue;
    uint32_t m_metadataSize = 0;
    uint32_t m_metadataOffset = 0;
    uint32_t m_mainPositionOffset = 0;
    uint32_t m_otherPositionOffset = 0;
    uint32_t m_mainPositionSize = 0;
    uint32_t m_otherPositionSize = 0;
    uint32_t m_mainRecordStride = 0;
    uint32_t m_otherRecordStride = 0;
};

extern template class ZubPCOctreeIterationComparator<float>;
extern template class ZubPCOctreeIterationComparator<double>;
