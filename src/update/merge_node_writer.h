#pragma once
// The write step of the merge for one changed overlay node: its kept old points and its new points,
// interleaved in Morton order, become full records of the existing cloud's layout in the worker's
// interleaved stream, and the overlay node records the stream, the first record, the count, the
// box and the mean colour. Also the check that the merge's walk layout is the updater's.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "builder/morton.h"
#include "core/result_codes.h"
#include "update/interleaved_writer.h"
#include "update/update_overlay.h"

namespace zubpc::upd {

// Where the merge reads a full record of the existing layout.
struct MergeLayout {
    uint32_t recordStride = 0;
    uint32_t positionOffset = 0;
    uint32_t colorOffset = 0;
    uint32_t colorSize = 0;  // of "DEF_COLOR"; 0 when the cloud has none
};

// The main walk's records are copied as full records: a stride or offset that differs from the
// updater's layout would write misplaced bytes, so it is refused (ZUBPCUPDATER_E_INVALID_METADATA).
inline HRESULT CheckMergeLayout(const MergeLayout& walk, const MergeLayout& updater) {
    if (walk.recordStride != updater.recordStride || walk.positionOffset != updater.positionOffset ||
        walk.colorSize != updater.colorSize || (walk.colorSize != 0 && walk.colorOffset != updater.colorOffset))
        return ZUBPCUPDATER_E_INVALID_METADATA;
    return S_OK;
}

// Whether a cell's node is rewritten: not when nothing changes (no new point, every old point
// kept), nor when the edition pruning threshold t is positive and the points removed and added stay
// below t times the old points (the node then keeps its old points and takes none of the new).
inline bool NodeChanges(double threshold, uint64_t oldPoints, uint64_t keptPoints, uint64_t newPoints) {
    if (threshold > 0.0 &&
        threshold * static_cast<double>(oldPoints) > static_cast<double>(oldPoints - keptPoints + newPoints))
        return false;
    return !(newPoints == 0 && keptPoints == oldPoints);
}

// The old points that stay for scan types 2 and 3: those whose pruning byte is 0.
inline std::vector<uint32_t> KeptByPruningByte(const char* records, uint64_t count, uint32_t stride,
                                               uint32_t pruningOffset) {
    std::vector<uint32_t> kept;
    for (uint64_t i = 0; i < count && i <= UINT32_MAX; ++i)
        if (records[uint64_t{stride} * i + pruningOffset] == 0) kept.push_back(static_cast<uint32_t>(i));
    return kept;
}

// Depth of the deepest cell that holds two node codes (19 when they are equal).
inline int32_t CommonDepth(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    const int log2 = std::bit_width(2 * x + 1) - 1;
    return 19 - (log2 + 2) / 3;
}

// A new-scan node of the cell: its code and depth in the new-scan frame and its records.
struct NewNodeRecords {
    uint64_t code = 0;
    int32_t depth = 0;
    const char* records = nullptr;
    uint64_t count = 0;
};

// The old side of the cell: its records, the indices of the kept ones, and its code and depth in
// the new-scan frame (`valid` false when the cell has no old node).
struct OldNodeRecords {
    const char* records = nullptr;
    std::vector<uint32_t> kept;
    bool valid = false;
    uint64_t code = 0;
    int32_t depth = 0;
};

template <typename T>
class MergeNodeWriter {
public:
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;
    using Field = ZubPCUpdInterleavedWriter::Field;

    // `layout` is the full record's; the new-scan records have `otherStride` and their position at
    // `otherPositionOffset`.
    MergeNodeWriter(const MergeLayout& layout, uint32_t otherStride, uint32_t otherPositionOffset,
                    const Functor& functor, const std::vector<Field>& fields)
        : m_layout(layout), m_otherStride(otherStride), m_otherPosition(otherPositionOffset), m_functor(functor),
          m_fields(fields) {}

    // Writes the node; ZUBPCUPDATER_E_POINT_DUMP_FAIL when a record cannot be written.
    HRESULT Write(ZubPCUpdOverlayNode& x, ZubPCUpdInterleavedWriter& w, const OldNodeRecords& old,
                  std::vector<NewNodeRecords> entries) {
        m_node = &x;
        m_writer = &w;
        x.FirstPoint = w.GetNextRecord();
        x.StreamName = w.GetName();
        x.Modified = 1;
        x.Loadable = 1;
        uint64_t newPoints = 0;
        for (const NewNodeRecords& e : entries) newPoints += e.count;
        x.PointCount = old.kept.size() + newPoints;
        std::fill(std::begin(x.Color), std::end(x.Color), 0u);
        std::fill(std::begin(m_sums), std::end(m_sums), 0u);
        x.ResetBox();
        std::stable_sort(entries.begin(), entries.end(),
                         [](const NewNodeRecords& a, const NewNodeRecords& b) { return a.code < b.code; });
        if (!WriteInOrder(old, entries)) return ZUBPCUPDATER_E_POINT_DUMP_FAIL;
        if (x.PointCount > 0)
            for (int c = 0; c < 4; ++c) x.Color[c] = static_cast<uint32_t>(m_sums[c] / x.PointCount);
        w.GetWritten().push_back(&x);
        return S_OK;
    }

private:
    bool WriteInOrder(const OldNodeRecords& old, const std::vector<NewNodeRecords>& entries) {
        size_t k = 0;      // next kept old point
        size_t e = 0;      // current entry
        uint64_t j = 0;    // next point of the current entry
        const size_t kept = old.kept.size();
        while (k < kept && e < entries.size()) {
            const NewNodeRecords& entry = entries[e];
            const int32_t common = old.valid ? CommonDepth(entry.code, old.code) : -1;
            if (common < entry.depth && common < old.depth) {
                // Disjoint cells: the lower code goes first, whole.
                if (old.code >= entry.code) {
                    if (!AppendNew(entry, j)) return false;
                    ++e;
                    j = 0;
                } else {
                    if (!AppendOld(old, k)) return false;
                }
                continue;
            }
            if (!Interleave(old, k, entry, j)) return false;
            if (j == entry.count) {
                ++e;
                j = 0;
            }
        }
        if (k < kept) return AppendOld(old, k);
        for (; e < entries.size(); ++e, j = 0)
            if (!AppendNew(entries[e], j)) return false;
        return true;
    }

    const char* NewRecord(const NewNodeRecords& entry, uint64_t j) const {
        return entry.records + uint64_t{m_otherStride} * j;
    }
    const char* OldRecord(const OldNodeRecords& old, size_t k) const {
        return old.records + uint64_t{m_layout.recordStride} * old.kept[k];
    }
    uint64_t CodeAt(const char* position) const {
        T p[3];
        std::memcpy(p, position, sizeof(p));
        return m_functor(p);
    }

    bool Interleave(const OldNodeRecords& old, size_t& k, const NewNodeRecords& entry, uint64_t& j) {
        while (j < entry.count && k < old.kept.size()) {
            const uint64_t oldCode = CodeAt(OldRecord(old, k) + m_layout.positionOffset);
            const uint64_t newCode = CodeAt(NewRecord(entry, j) + m_otherPosition);
            // Equal codes: the old point first.
            if (oldCode > newCode) {
                if (!Put(m_writer->MapRecord(NewRecord(entry, j), m_fields))) return false;
                ++j;
            } else {
                if (!Put(m_writer->CopyRecord(OldRecord(old, k)))) return false;
                ++k;
            }
        }
        return true;
    }
    bool AppendOld(const OldNodeRecords& old, size_t& k) {
        for (; k < old.kept.size(); ++k)
            if (!Put(m_writer->CopyRecord(OldRecord(old, k)))) return false;
        return true;
    }
    bool AppendNew(const NewNodeRecords& entry, uint64_t& j) {
        for (; j < entry.count; ++j)
            if (!Put(m_writer->MapRecord(NewRecord(entry, j), m_fields))) return false;
        return true;
    }

    // Counts the full record at `record` into the node and moves the writer on.
    bool Put(const char* record) {
        if (!record) return false;
        T p[3];
        std::memcpy(p, record + m_layout.positionOffset, sizeof(p));
        m_node->AddToBox({static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])});
        // Colours are summed only when they are the four bytes the node record holds.
        if (m_layout.colorSize == 4)
            for (int c = 0; c < 4; ++c)
                m_sums[c] += static_cast<uint8_t>(record[m_layout.colorOffset + c]);
        return m_writer->Advance();
    }

    MergeLayout m_layout;
    uint32_t m_otherStride;
    uint32_t m_otherPosition;
    const Functor& m_functor;
    const std::vector<Field>& m_fields;
    ZubPCUpdOverlayNode* m_node = nullptr;
    ZubPCUpdInterleavedWriter* m_writer = nullptr;
    // The node's colour sums, wide enough for any point count (32 bits overflow past 16 M points).
    uint64_t m_sums[4] = {};
};

}  // namespace zubpc::upd
