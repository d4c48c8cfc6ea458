// Conversion of the accelerator tables of older releases (single-precision node boxes, record kinds
// 1 and 2) into kinds 3 and 4, whose double-precision boxes are recomputed from the points.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/accelerator_node_records.h"
#include "core/accelerator_container.h"
#include "core/byte_io.h"
#include "core/content_index.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/streams.h"
#include "core/update_iteration_container.h"
#include "host/math_box.h"

namespace {

constexpr const char* kDoubleBoxTable = "DEF_OCTREE_ACCEL_DOUBLE_BBOX";
constexpr const char* kDoubleBoxIndexTable = "DEF_OCTREE_ACCEL_DOUBLE_BBOX_ITABLE";
constexpr const char* kLegacyIndexTable = "DEF_OCTREE_ACCEL_ITABLE";
constexpr uint64_t kIndexRecordSize = 32;  // one per version of a versioned table
constexpr uint32_t kRootDepth = 0xFFFFFFFF;
// Root at depth -1 down to depth 19: a longer chain of records is damage, not a tree.
constexpr size_t kMaxChain = 21;
// Points read per call while a leaf's box is computed.
constexpr uint64_t kPointsPerRead = 1 << 16;

// How one legacy kind becomes its double-box successor.
struct Conversion {
    zubpc::ContainerChunkType from, to;
    uint32_t oldKind, newKind;
    uint32_t oldSize, newSize;
    uint32_t headEnd;               // bytes [0, headEnd) are copied
    uint32_t tailBegin, tailEnd;    // and so are [tailBegin, tailEnd)
    uint32_t minAt, maxAt, depthAt;  // in the new record
    bool versioned;
};

constexpr Conversion kKind1{zubpc::CHUNK_ACCEL_V1, zubpc::CHUNK_ACCEL_V3, 1, 3, 112, 136, 60, 64, 84, 88, 112, 56, false};
constexpr Conversion kKind2{zubpc::CHUNK_ACCEL_V2, zubpc::CHUNK_ACCEL_V4, 2, 4, 144, 168, 92, 96, 116, 120, 144, 88, true};

const Conversion* ConversionOf(uint32_t chunkType) {
    if (chunkType == kKind1.from) return &kKind1;
    if (chunkType == kKind2.from) return &kKind2;
    return nullptr;
}

void PutCorner(uint8_t* at, double x, double y, double z) {
    zubpc::ByteWriter w;
    w.F64(x);
    w.F64(y);
    w.F64(z);
    std::memcpy(at, w.data().data(), 24);
}

double GetF64(const uint8_t* at) {
    double v = 0;
    zubpc::ByteReader(at, 8).F64(v);
    return v;
}

uint32_t GetU32(const uint8_t* at) {
    uint32_t v = 0;
    zubpc::ByteReader(at, 4).U32(v);
    return v;
}

// The new records, each started from its old record: copied bytes, zeros, an unset box.
std::vector<uint8_t> StartNewTable(const Conversion& c, const std::vector<uint8_t>& old, uint64_t n) {
    std::vector<uint8_t> table(n * c.newSize, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* src = old.data() + i * c.oldSize;
        uint8_t* dst = table.data() + i * c.newSize;
        std::memcpy(dst, src, c.headEnd);
        std::memcpy(dst + c.tailBegin, src + c.tailBegin, c.tailEnd - c.tailBegin);
        PutCorner(dst + c.minAt, 0, 0, 0);
        PutCorner(dst + c.maxAt, -1, -1, -1);
    }
    return table;
}

HRESULT WriteWhole(ZubPCIDataRepository& repository, const char* name, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<ZubPCStream> out(repository.CreateStream(JexUnicodeString(name)));
    if (!out) return ZUBPCIMPL_E_FILE_NOT_FOUND;
    if (FAILED(out->Truncate())) return ZUBPCIMPL_E_WRITE_FAIL;
    ZUB_RETURN_IF_FAILED(out->Seek(0));
    if (out->Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) return ZUBPCIMPL_E_WRITE_FAIL;
    return SUCCEEDED(out->Flush()) ? S_OK : ZUBPCIMPL_E_WRITE_FAIL;
}

// The index records of a versioned table with the byte offsets of the new record size.
HRESULT RewriteIndexTable(ZubPCIDataRepository& repository, uint64_t versions, uint32_t recordSize) {
    std::unique_ptr<ZubPCInputStream> in(repository.CreateInputStream(kLegacyIndexTable));
    if (!in) return ZUBPCIMPL_E_FILE_NOT_FOUND;
    ZUB_RETURN_IF_FAILED(in->Seek(0));
    if (versions > in->GetSize() / kIndexRecordSize) return ZUBPCIMPL_E_READ_FAIL;
    std::vector<uint8_t> entries(versions * kIndexRecordSize);
    if (in->Read(entries.data(), entries.size()) != static_cast<int64_t>(entries.size())) return ZUBPCIMPL_E_READ_FAIL;
    uint64_t appended = 0;
    for (uint64_t k = 0; k < versions; ++k) {
        uint8_t* entry = entries.data() + k * kIndexRecordSize;
        zubpc::ByteWriter offset;
        offset.U64(appended * recordSize);
        std::memcpy(entry, offset.data().data(), 8);
        appended += GetU32(entry + 12);
    }
    return WriteWhole(repository, kDoubleBoxIndexTable, entries);
}

}  // namespace

// The boxes of the records reachable from one root, computed bottom-up over an explicit stack so that
// a damaged table can neither recurse without bound nor loop.
struct ZubPCAcceleratorImpl::BoxComputation {
    const Conversion& conversion;
    std::vector<uint8_t>& table;
    uint64_t nodeCount;
    ZubPCInputStream& positions;
    uint32_t coordinateSystem;
    std::vector<bool> done;  // records whose box is final
    std::vector<uint8_t> points;

    struct Frame {
        uint64_t record;
        ZubPCAcceleratorNodeFields fields;
        uint32_t nextOctant = 0;
        JexMathBox box;
        bool anyFalse = false;
        HRESULT failure = S_OK;
    };

    uint8_t* Record(uint64_t i) { return table.data() + i * conversion.newSize; }
    void StoreBox(uint64_t i, const JexMathBox& box) {
        const JexMathPoint& lo = box.GetMin();
        const JexMathPoint& hi = box.GetMax();
        PutCorner(Record(i) + conversion.minAt, lo.x, lo.y, lo.z);
        PutCorner(Record(i) + conversion.maxAt, hi.x, hi.y, hi.z);
    }
    bool BoxSet(uint64_t i) {
        return done[i] || GetF64(Record(i) + conversion.maxAt) >= GetF64(Record(i) + conversion.minAt);
    }
    HRESULT LeafBox(const ZubPCAcceleratorNodeFields& f, JexMathBox& box);
};

HRESULT ZubPCAcceleratorImpl::BoxComputation::LeafBox(const ZubPCAcceleratorNodeFields& f, JexMathBox& box) {
    const uint64_t pointSize = coordinateSystem == zubpc::SINGLE_PRECISION ? 12 : 24;
    const uint64_t available = positions.GetSize() / pointSize;
    if (f.firstPoint > available || f.pointCount > available - f.firstPoint) return E_FAIL;
    ZUB_RETURN_IF_FAILED(positions.Seek(f.firstPoint * pointSize));
    box.SetEmpty();
    for (uint64_t done = 0; done < f.pointCount;) {
        const uint64_t n = std::min(kPointsPerRead, f.pointCount - done);
        points.resize(n * pointSize);
        if (positions.Read(points.data(), points.size()) != static_cast<int64_t>(points.size())) return E_FAIL;
        zubpc::ByteReader r(points);
        for (uint64_t i = 0; i < n; ++i) {
            double p[3];
            for (double& v : p) {
                if (pointSize == 12) {
                    float f32 = 0;
                    r.F32(f32);
                    v = f32;
                } else {
                    r.F64(v);
                }
            }
            box.AddInside(JexMathPoint(p[0], p[1], p[2]));
        }
        done += n;
    }
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::ComputeRecordBoundingBox(BoxComputation& work, uint64_t root) {
    if (root >= work.nodeCount) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    if (work.BoxSet(root)) return S_FALSE;
    std::vector<BoxComputation::Frame> stack;
    HRESULT result = S_OK;
    auto open = [&](uint64_t record) -> HRESULT {
        BoxComputation::Frame frame;
        frame.record = record;
        if (!ReadAcceleratorNodeFields(work.conversion.newKind, work.Record(record), work.conversion.newSize,
                                       frame.fields) ||
            frame.fields.ownIndex != record)
            return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
        if (stack.size() == kMaxChain) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
        for (const auto& f : stack) {
            if (f.record == record) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;  // a cycle
        }
        stack.push_back(std::move(frame));
        return S_OK;
    };
    ZUB_RETURN_IF_FAILED(open(root));
    while (!stack.empty()) {
        BoxComputation::Frame& top = stack.back();
        const bool leaf = std::all_of(std::begin(top.fields.child), std::end(top.fields.child),
                                      [](uint64_t c) { return c == ZubPCAcceleratorNodeFields::NO_CHILD; });
        HRESULT finished = S_OK;
        if (leaf) {
            finished = work.LeafBox(top.fields, top.box);
        } else if (top.nextOctant < 8) {
            const uint64_t child = top.fields.child[top.nextOctant++];
            if (child == ZubPCAcceleratorNodeFields::NO_CHILD) continue;
            if (child >= work.nodeCount) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
            if (work.BoxSet(child)) {
                // Computed under another root (a record that several versions share): its box stands.
                JexMathBox box(JexMathPoint(GetF64(work.Record(child) + work.conversion.minAt),
                                            GetF64(work.Record(child) + work.conversion.minAt + 8),
                                            GetF64(work.Record(child) + work.conversion.minAt + 16)),
                               JexMathPoint(GetF64(work.Record(child) + work.conversion.maxAt),
                                            GetF64(work.Record(child) + work.conversion.maxAt + 8),
                                            GetF64(work.Record(child) + work.conversion.maxAt + 16)));
                top.anyFalse = true;
                if (SUCCEEDED(top.failure)) top.box.AddInside(box);
                continue;
            }
            ZUB_RETURN_IF_FAILED(open(child));
            continue;
        } else {
            finished = top.failure;
            if (SUCCEEDED(finished) && top.anyFalse) finished = S_FALSE;
        }
        // The record is complete: store its box and hand the outcome to its parent.
        const uint64_t record = top.record;
        const JexMathBox box = top.box;
        if (SUCCEEDED(finished)) {
            work.StoreBox(record, box);
            work.done[record] = true;
        }
        stack.pop_back();
        if (stack.empty()) {
            result = finished;
            break;
        }
        BoxComputation::Frame& parent = stack.back();
        if (FAILED(finished)) {
            if (SUCCEEDED(parent.failure)) parent.failure = finished;
        } else {
            if (finished == S_FALSE) parent.anyFalse = true;
            if (SUCCEEDED(parent.failure)) parent.box.AddInside(box);
        }
    }
    return result;
}

HRESULT ZubPCAcceleratorImpl::UpgradeDoubleBoundingBoxes(ZubPCAcceleratorContainer& accelerator,
                                                         const ZubPCStaticPositionsContainer& positions) {
    const Conversion* c = ConversionOf(accelerator.GetChunkType());
    if (!c || accelerator.GetNodeSize() != c->oldSize) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    ZubPCIDataRepository* repository = GetDataRepository().get();
    if (!repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    const uint64_t n = accelerator.GetNodeCount();
    std::vector<uint8_t> old(n * c->oldSize);
    ZUB_RETURN_IF_FAILED(accelerator.Read(old.data(), 0, n));
    std::vector<uint8_t> table = StartNewTable(*c, old, n);
    old.clear();
    old.shrink_to_fit();

    std::unique_ptr<ZubPCInputStream> stream(repository->CreateInputStream("DEF_POSITION"));
    if (!stream) return ZUBPCIMPL_E_FILE_NOT_FOUND;
    BoxComputation work{*c, table, n, *stream, positions.GetCoordinateSystem(), std::vector<bool>(n, false), {}};
    for (uint64_t i = 0; i < n; ++i) {
        if (GetU32(work.Record(i) + c->depthAt) != kRootDepth) continue;
        ZUB_RETURN_IF_FAILED(ComputeRecordBoundingBox(work, i));
    }
    stream.reset();

    ZUB_RETURN_IF_FAILED(WriteWhole(*repository, kDoubleBoxTable, table));
    if (c->versioned) ZUB_RETURN_IF_FAILED(RewriteIndexTable(*repository, accelerator.GetVersionCount(), c->newSize));
    return accelerator.Relabel(c->to, kDoubleBoxTable, static_cast<uint16_t>(c->newSize));
}

HRESULT ZubPCAcceleratorImpl::TryUpgradeChunkSelection(ZubChunkSelection& selection,
                                                       ZubContentManager::UpgradeGuard& guard) {
    guard.upgraded = false;
    ZubPCIDataRepository* repository = GetDataRepository().get();
    if (!repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (!selection.accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (!selection.positions) return ZUBPCIMPL_E_NO_POS_CONT;
    ZubPCAcceleratorContainer& accelerator = *selection.accelerator;
    if (const Conversion* c = ConversionOf(accelerator.GetChunkType())) {
        ZubPCStreamUniqueLock lock(repository, JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                                   zubpc::STREAM_READ_WRITE);
        ZUB_RETURN_IF_FAILED(lock.TryLock(false));
        std::vector<uint8_t> saved(accelerator.GetChunkSize());
        if (saved.empty() || FAILED(accelerator.SaveToChunk(saved.data(), static_cast<uint32_t>(saved.size()))))
            return ZUBPCIMPL_E_ABORT;
        if (SUCCEEDED(UpgradeDoubleBoundingBoxes(accelerator, *selection.positions))) {
            guard.upgraded = true;
            selection.unmanagedChunks.emplace_back(c->from, saved.data(), static_cast<uint32_t>(saved.size()));
            guard.AddNewStream2Commit(JexUnicodeString(kDoubleBoxTable));
            if (c->versioned) guard.AddNewStream2Commit(JexUnicodeString(kDoubleBoxIndexTable));
        } else {
            // The legacy table stays in use (the relabelling is the conversion's last step, so the
            // container still has its old type); what the conversion wrote is referenced by nothing.
            repository->RemoveStream(JexUnicodeString(kDoubleBoxTable));
            if (c->versioned) repository->RemoveStream(JexUnicodeString(kDoubleBoxIndexTable));
            if (FAILED(accelerator.LoadFromChunk(saved.data(), static_cast<uint32_t>(saved.size()))))
                return ZUBPCIMPL_E_ABORT;
        }
    }
    if (selection.iterations && selection.iterations->GetVersion() <= 5) {
        const HRESULT hr = selection.iterations->SwitchToLatestVersion();
        if (FAILED(hr)) return ZUBPCIMPL_E_ABORT;
        if (hr == S_OK) guard.upgraded = true;
    }
    if (selection.iterations && selection.iterations->GetLODVersion() > 5) return ZUBPCITERATION_E_ABORT;
    if (selection.lod && selection.lod->GetHeader().subVersion > 5) return ZUBPCLOD_E_ABORT;
    return S_FALSE;
}
