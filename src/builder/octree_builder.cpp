#include "builder/octree_builder.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <system_error>

#include "builder/build_stream_io.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/overwrite_guard.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/streams.h"
#include "host/environment.h"
#include "host/task_order.h"

using namespace zubpc::builder;

ZubPCIOctreeBuilder* ZubPCIOctreeBuilder::Create(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                                 uint16_t builderKind, zubpc::CoordinateSystem cs) {
    if (builderKind != kBuilderKind) return nullptr;
    if (cs == zubpc::SINGLE_PRECISION) return new ZubPCOctreeBuilder<float>(layout, repository);
    if (cs == zubpc::DOUBLE_PRECISION) return new ZubPCOctreeBuilder<double>(layout, repository);
    return nullptr;
}

template <typename T>
ZubPCOctreeBuilder<T>::ZubPCOctreeBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository)
    : m_layout(layout), m_repository(repository) {
    m_intake.reserve(kIntakeBytes);
    for (int a = 0; a < 3; ++a) {
        m_boxMin[a] = DBL_MAX;
        m_boxMax[a] = -DBL_MAX;
    }
    if (!m_repository) return;
    m_writeLock = std::make_unique<ZubPCStreamUniqueLock>(
        m_repository, JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME), zubpc::STREAM_READ_WRITE);
    m_lockResult = m_writeLock->TryLock(true);
}

template <typename T>
ZubPCOctreeBuilder<T>::~ZubPCOctreeBuilder() {
    m_rawDump.Close();
    m_sortedInput.reset();
    m_nodeOutput.reset();
    if (!m_repository || FAILED(m_lockResult)) return;  // without the lock the streams are another build's
    for (const char* name : {kOctreeNodes, kRawData, kSorted, kSortedTmp})
        m_repository->RemoveTemporaryStream(JexUnicodeString(name));  // a missing stream is no error
    m_rawDump.Remove();
    RemoveSortedParts();
    m_guard.reset();      // drops what an unfinished build staged
    m_writeLock.reset();  // last: until here no other build may start
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::BeginWriting() {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    ZUB_RETURN_IF_FAILED(m_lockResult);
    // From the first stream on, streams of the saved cloud's names are staged; the guard first
    // ends what a killed rebuild staged (no other build runs: this one holds the lock).
    if (!m_guard) m_guard = std::make_unique<ZubPCOverwriteGuard>(*m_repository);
    return S_OK;
}

template <typename T>
void ZubPCOctreeBuilder<T>::ConfigureRawDump() {
    m_rawDump.Configure(m_repository, m_settings ? kRawDumpParts : 1);
}

template <typename T>
uint64_t ZubPCOctreeBuilder<T>::IntakeWriteBytes() const {
    // Written in larger blocks when threads of their own write them, but the blocks in flight stay
    // a small share of the budget.
    if (!m_settings) return kIntakeBytes;
    return std::clamp<uint64_t>(m_settings->GetMaxBuilderBytes() / 16, kIntakeBytes, kSpilledIntakeBytes);
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteOutIntake() {
    ZUB_RETURN_IF_FAILED(BeginWriting());
    ConfigureRawDump();
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(m_intake.size()));
    // A cloud's spilled records are written on threads of their own while the next ones arrive.
    if (m_settings) {
        ZUB_RETURN_IF_FAILED(m_rawDump.WriteBehind(m_intake));
        // Room for a write-out's records and the batch that passes it, untouched until filled.
        if (m_intake.capacity() == 0) m_intake.reserve(2 * IntakeWriteBytes());
        return S_OK;
    }
    ZUB_RETURN_IF_FAILED(m_rawDump.Write(m_intake.data(), m_intake.size()));
    m_intake.clear();  // the allocation is kept for the next batches
    return S_OK;
}

template <typename T>
bool ZubPCOctreeBuilder<T>::AcceptRecord(const char* record, uint32_t positionOffset) {
    T p[3];
    std::memcpy(p, record + positionOffset, sizeof(p));
    double v[3];
    for (int a = 0; a < 3; ++a) {
        v[a] = static_cast<double>(p[a]);
        if (!std::isfinite(v[a])) return false;
    }
    for (int a = 0; a < 3; ++a) {
        if (v[a] < m_boxMin[a]) m_boxMin[a] = v[a];
        if (v[a] > m_boxMax[a]) m_boxMax[a] = v[a];
    }
    return true;
}

namespace {

// The box of some records' positions in their own type, and whether all of them are finite.
template <typename T>
struct PositionBox {
    T lo[3] = {std::numeric_limits<T>::max(), std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
    T hi[3] = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest()};
    bool finite = true;

    // Takes in the records [from, to); the first of equal values is kept, as a scan would.
    void Add(const char* records, uint64_t from, uint64_t to, uint32_t recordSize, uint32_t positionOffset) {
        bool allFinite = true;
        for (uint64_t i = from; i < to; ++i) {
            T p[3];
            std::memcpy(p, records + i * recordSize + positionOffset, sizeof(p));
            for (int a = 0; a < 3; ++a) {
                allFinite &= std::isfinite(p[a]);
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
        }
        finite = finite && allFinite;
    }
    void Join(const PositionBox& other) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], other.lo[a]);
            hi[a] = std::max(hi[a], other.hi[a]);
        }
        finite = finite && other.finite;
    }
};

}  // namespace

// Whether every record's position is finite; the box then takes them in. A batch of the usual
// size is checked on the calling thread, which is quicker than handing it out; a large one on
// every thread, without the calling thread taking up other work meanwhile.
template <typename T>
bool ZubPCOctreeBuilder<T>::AllFinite(const char* records, uint64_t n, uint32_t recordSize, uint32_t positionOffset) {
    if (n == 0) return true;
    PositionBox<T> box;
    if (n < kParallelIntakeRecords) {
        box.Add(records, 0, n, recordSize, positionOffset);
    } else {
        zub::TaskOrder loop;
        tbb::this_task_arena::isolate([&] {
            box = tbb::parallel_reduce(
                tbb::blocked_range<uint64_t>(0, n, 16384), PositionBox<T>{},
                loop.Tasks([&](const tbb::blocked_range<uint64_t>& r, PositionBox<T> b) {
                    b.Add(records, r.begin(), r.end(), recordSize, positionOffset);
                    return b;
                }),
                [](PositionBox<T> a, const PositionBox<T>& b) {
                    a.Join(b);
                    return a;
                });
        });
        loop.Joined();
    }
    if (!box.finite) return false;
    // Converting to double keeps the order, so the box in T converts to the box in double.
    for (int a = 0; a < 3; ++a) {
        m_boxMin[a] = std::min(m_boxMin[a], static_cast<double>(box.lo[a]));
        m_boxMax[a] = std::max(m_boxMax[a], static_cast<double>(box.hi[a]));
    }
    return true;
}

template <typename T>
uint64_t ZubPCOctreeBuilder<T>::MaxRecordsInMemory(uint32_t recordSize) const {
    // The records and their sort keys take at most three quarters of the budget; the rest is left
    // for the phases' batches and the node tree.
    return m_settings ? m_settings->GetMaxBuilderBytes() / 4 * 3 / (uint64_t{recordSize} + sizeof(ZubPCSortKey)) : 0;
}

template <typename T>
bool ZubPCOctreeBuilder<T>::KeepsInMemory(uint32_t recordSize, uint64_t bytes) const {
    if (!m_settings || m_spilled || recordSize == 0 || bytes % recordSize != 0) return false;
    if (!m_store.Empty() && m_store.RecordSize() != recordSize) return false;
    const uint64_t count = m_store.Count() + bytes / recordSize;
    return count <= MaxRecordsInMemory(recordSize);
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SpillToRawData() {
    m_spilled = true;
    if (m_store.Empty()) return S_OK;
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    ConfigureRawDump();
    HRESULT hr = m_repository->CheckDiskSpace(m_store.Bytes());
    if (SUCCEEDED(hr)) {
        // The store's blocks, written as they lie, the dump's parts side by side.
        std::vector<ZubPCRawDump::Block> blocks;
        for (size_t b = 0; b < m_store.BlockCount(); ++b)
            blocks.push_back({m_store.Block(b), m_store.RecordsInBlock(b) * m_store.RecordSize()});
        hr = m_rawDump.WriteBlocks(blocks);
    }
    if (FAILED(hr)) {
        // Nothing half written stays: a later write-out starts the dump again from the store.
        m_rawDump.Remove();
        m_spilled = false;
        return hr;
    }
    m_store.Reset(m_store.RecordSize());
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::Append(const char* records, uint64_t bytes, bool flush) {
    const uint32_t recordSize = m_layout ? m_layout->GetTotalMetaDataSize() : 0;
    const uint32_t positionOffset = m_layout ? m_layout->GetPositionOffset() : 0;
    const bool inMemory = bytes && records && KeepsInMemory(recordSize, bytes);
    // Records that do not fit beside the ones held send them all to "T_RAWDATA", and every later
    // record follows them there.
    if (bytes && records && !inMemory && !m_spilled && m_settings) ZUB_RETURN_IF_FAILED(SpillToRawData());
    if (m_intake.size() > IntakeWriteBytes()) ZUB_RETURN_IF_FAILED(WriteOutIntake());
    if (bytes && records) {
        if (inMemory && m_store.Empty()) {
            m_store.Reset(recordSize);
            m_store.SetTouchAhead(kTouchAheadBlocks, MaxRecordsInMemory(recordSize));
        }
        const uint64_t n = recordSize ? bytes / recordSize : 0;
        const bool hasPosition = recordSize >= positionOffset + 3 * sizeof(T);
        auto keep = [&](uint64_t from, uint64_t to) {
            if (inMemory)
                m_store.Append(records + from * recordSize, to - from);
            else
                m_intake.insert(m_intake.end(), records + from * recordSize, records + to * recordSize);
        };
        // Records whose position is not finite would poison the box and the Morton frame: they are
        // left out here and counted.
        uint64_t kept = 0;
        uint64_t runStart = 0;  // accepted records are copied in runs, not one by one
        const uint64_t heldBefore = m_store.Count();
        try {
            // A batch of finite positions is the usual case.
            if (hasPosition && AllFinite(records, n, recordSize, positionOffset)) {
                kept = n;
                runStart = n;
                keep(0, n);
            }
            for (uint64_t i = runStart; i < n; ++i) {
                const char* record = records + i * recordSize;
                if (!hasPosition || AcceptRecord(record, positionOffset)) {
                    ++kept;
                    continue;
                }
                ++m_droppedNonFinite;
                keep(runStart, i);
                runStart = i + 1;
            }
            keep(runStart, n);
        } catch (const std::bad_alloc&) {
            m_store.Truncate(heldBefore);  // the call's records are left out, as after a failed write-out
            return ZUBPCBUILDER_E_OUTOFMEMORY;
        }
        if (!inMemory) m_intake.insert(m_intake.end(), records + n * recordSize, records + bytes);  // a trailing partial record
        m_pointCount += kept;
    }
    if (!flush) return S_OK;
    // Held records are not written, but the lock is checked where they would have been.
    if (HoldsRecordsInMemory()) return BeginWriting();
    ZUB_RETURN_IF_FAILED(WriteOutIntake());
    return m_rawDump.Wait();
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RefitMorton() {
    T lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = static_cast<T>(m_boxMin[a]);
        hi[a] = static_cast<T>(m_boxMax[a]);
    }
    if (!morton::FitBoxToGrid(lo, hi, m_gridMin, m_gridMax)) return ZUBPCBUILDER_E_REFITMORTON;
    m_functor = morton::MortonFunctorWithSeed<uint64_t, T>(
        static_cast<T>(m_gridMin[0]), static_cast<T>(m_gridMax[0]), static_cast<T>(m_gridMin[1]),
        static_cast<T>(m_gridMax[1]), static_cast<T>(m_gridMin[2]), static_cast<T>(m_gridMax[2]), 0, 0xFFFFFFFFu);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::PrepareBuild(const ZubPCBuildParameters& parameters) {
    if (!m_layout) return ZUBPCBUILDER_E_INVALIDARG;
    m_recordSize = m_layout->GetTotalMetaDataSize();
    m_positionOffset = m_layout->GetPositionOffset();
    m_colourOffset = m_layout->GetColorOffset();
    // Every record must hold the position, and the four colour bytes that nodes average.
    if (uint64_t{m_positionOffset} + 3 * sizeof(T) > m_recordSize || uint64_t{m_colourOffset} + 4 > m_recordSize)
        return ZUBPCBUILDER_E_INVALIDARG;
    // A leaf of no point would drop every record of the cloud.
    if (parameters.maxLeafPoints == 0) return ZUBPCBUILDER_E_INVALIDARG;
    m_maxLeafPoints = parameters.maxLeafPoints;
    m_transformOrigin = parameters.transformOrigin;
    m_observer = parameters.observer;
    // Records held in another layout's size are read back from the raw dump like spilled ones.
    if (HoldsRecordsInMemory() && m_store.RecordSize() != m_recordSize) ZUB_RETURN_IF_FAILED(SpillToRawData());
    m_inMemoryBuild = HoldsRecordsInMemory() && m_store.Count() == m_pointCount;
    m_store.DropAhead();  // no record comes any more
    if (m_rawDump.Begun()) ZUB_RETURN_IF_FAILED(m_rawDump.Finish());
    // The intake's buffers are done with; the phases take their memory from the budget.
    m_rawDump.ReleaseBuffers();
    if (m_intake.empty()) std::vector<char>().swap(m_intake);
    ReleaseScratch();
    for (int a = 0; a < 3; ++a) {
        m_scale[a] = T(1);
        m_shift[a] = m_transformOrigin ? static_cast<T>(-(m_boxMin[a] + m_boxMax[a]) * 0.5) : T(0);
        if (!m_transformOrigin) continue;
        const double scale = static_cast<double>(m_scale[a]), shift = static_cast<double>(m_shift[a]);
        m_boxMin[a] = scale * m_boxMin[a] + shift;
        m_boxMax[a] = scale * m_boxMax[a] + shift;
    }
    return S_OK;
}

template <typename T>
void ZubPCOctreeBuilder<T>::RemoveSortedParts() {
    if (!m_repository) return;
    for (uint32_t part = 1; part < m_sortedParts; ++part)
        for (const char* name : {kSorted, kSortedTmp}) m_repository->RemoveTemporaryStream(PartName(name, part));
}

template <typename T>
void ZubPCOctreeBuilder<T>::ReleaseScratch() {
    std::vector<char>().swap(m_scratch);
    JexReleaseFreeMemory();  // what the last phase freed goes back to the system, not only to the heap
}

template <typename T>
char* ZubPCOctreeBuilder<T>::Scratch(uint64_t bytes) {
    if (m_scratch.size() < bytes) {
        std::vector<char>().swap(m_scratch);
        m_scratch.resize(bytes);
    }
    return m_scratch.data();
}

template class ZubPCOctreeBuilder<float>;
template class ZubPCOctreeBuilder<double>;
