#include "builder/lod_builder.h"
#include "builder/mapped_allocator.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <system_error>
#include <memory>
#include <queue>

#include "builder/build_scratch.h"
#include "builder/coverage_radii.h"
#include "builder/lod_node_cache_builder.h"
#include "builder/morton.h"
#include "core/byte_io.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/batch_pipeline.h"
#include "host/environment.h"
#include "host/task_order.h"
#include "host/uuid.h"

using namespace zubpc::lod;

namespace {

constexpr uint32_t kDefaultNodeCap = 0x20000;
// The largest P whose block (66 + 16 P bytes) a reader accepts.
constexpr uint64_t kMaxBlockPoints = (0xFFFFFFFFull - kBlockFixedSize) / kEntrySize;

// Begin on construction, End(0) when the step is left, whatever the way out.
class ObserverStep {
public:
    ObserverStep(ZubPCBuilderObserver* observer, uint64_t total, ZubPCBuilderObserver::Step step)
        : m_observer(observer) {
        if (m_observer) m_observer->Begin(total, step);
    }
    ~ObserverStep() {
        if (m_observer) m_observer->End(HRESULT{0});
    }
    void Update(uint64_t amount) const {
        if (m_observer && amount) m_observer->Update(amount);
    }
    ObserverStep(const ObserverStep&) = delete;
    ObserverStep& operator=(const ObserverStep&) = delete;

private:
    ZubPCBuilderObserver* m_observer;
};

std::unique_ptr<ZubPCStaticPositionsContainer> ClonePositions(const ZubPCStaticPositionsContainer& source) {
    std::unique_ptr<ZubPCStaticPositionsContainer> clone(
        dynamic_cast<ZubPCStaticPositionsContainer*>(source.Clone()));
    if (!clone) return nullptr;
    // Reads give the stored coordinates.
    clone->SetCastToFloat(false);
    clone->SetTranslate(false);
    return clone;
}

bool WriteAll(ZubPCStream& stream, const void* data, uint64_t n) {
    return n == 0 || stream.Write(data, n) == static_cast<int64_t>(n);
}
bool ReadAll(ZubPCInputStream& stream, void* data, uint64_t n) {
    return n == 0 || stream.Read(data, n) == static_cast<int64_t>(n);
}

float RecordRadius(const uint8_t* record, uint32_t offset) {
    float r;
    std::memcpy(&r, record + offset, sizeof(r));
    return r;
}

// Whether the sorted records' radii descend with no NaN among them; `second` takes the radius of
// the second record.
bool ComesInOrder(const uint8_t* records, uint64_t k, uint32_t recordSize, uint32_t radiusOffset, float& second) {
    if (k > 1) second = RecordRadius(records + recordSize, radiusOffset);
    float last = std::numeric_limits<float>::infinity();
    for (uint64_t i = 0; i < k; ++i) {
        const float r = RecordRadius(records + i * recordSize, radiusOffset);
        if (!(r <= last)) return false;
        last = r;
    }
    return true;
}

}  // namespace

ZubPCLODBuilder::TreeNode::TreeNode() {
    for (uint32_t& c : child) c = kNoChild;
}

ZubPCLODBuilder::ZubPCLODBuilder(ZubPCBuilderCloudSeam& cloud, ZubPCLODNodeCacheBuilder& cache)
    : m_cloud(cloud), m_cache(cache) {}

ZubPCLODBuilder::~ZubPCLODBuilder() { RemoveTemporaryStreams(); }

// ---- sizes ---------------------------------------------------------------------------------------

uint64_t ZubPCLODBuilder::ComputeBudget(const ZubPointCloudSettings& s, uint64_t n) {
    const uint32_t percentage = s.GetLODPercentage() ? s.GetLODPercentage() : 5;
    uint64_t budget = s.GetLODPoints();
    if (budget == 0) {
        const double share = std::trunc(static_cast<double>(n) * (percentage * 0.01));
        budget = std::max<uint64_t>(s.GetPointPerPage(), static_cast<uint64_t>(share));
    }
    budget = std::min(budget, n);
    if (s.GetMaxLODPoints()) budget = std::min<uint64_t>(budget, s.GetMaxLODPoints());
    return std::min(budget, kMaxBlockPoints);
}

uint32_t ZubPCLODBuilder::NodePointCap(const ZubPointCloudSettings& s) {
    return s.GetMaxLODNodePoints() ? s.GetMaxLODNodePoints() : kDefaultNodeCap;
}

int32_t ZubPCLODBuilder::SplitDepthLimit(const ZubPointCloudSettings& s) {
    return std::min<int32_t>(static_cast<int32_t>(s.GetMaxLODLevel()) - 2, kMaxNodeDepth);
}

double ZubPCLODBuilder::ComputeSpacing(std::vector<LeafStatistic> statistics, uint64_t pointCount) {
    std::sort(statistics.begin(), statistics.end(), [](const LeafStatistic& a, const LeafStatistic& b) {
        return a.radius != b.radius ? a.radius < b.radius : a.count < b.count;
    });
    const uint64_t half = pointCount / 2;
    uint64_t sum = 0;
    for (const LeafStatistic& s : statistics) {
        sum += s.count;
        if (sum > half) return s.radius;
    }
    return 0.0;
}

uint64_t ZubPCLODBuilder::EntryChunk(uint64_t maxBuilderBytes, uint64_t pointCount) {
    if (maxBuilderBytes <= 8 * pointCount) return 1;
    return std::min(pointCount, std::max<uint64_t>(1, (maxBuilderBytes - 8 * pointCount) / kEntrySize));
}

namespace {
constexpr uint64_t kMinCursorRead = 64;  // records
// The grouped merge: at least this many leaves a group, and at most this many records ahead in a
// group's buffer.
constexpr size_t kMinGroupCursors = 16;
constexpr uint64_t kMaxGroupRecords = 16384;
}  // namespace

uint64_t ZubPCLODBuilder::CursorChunk(uint64_t maxBuilderBytes, uint32_t recordSize, uint64_t leafCount) {
    return std::max<uint64_t>(1, maxBuilderBytes / recordSize / (leafCount + 1));
}

void ZubPCLODBuilder::RemoveTemporaryStreams() {
    if (m_repository)
        for (const std::string& name : m_temporary) m_repository->RemoveTemporaryStream(JexUnicodeString(name));
    m_temporary.clear();
}

// ---- the run -------------------------------------------------------------------------------------

HRESULT ZubPCLODBuilder::Run(uint64_t iteration, ZubPCUpdItrLODPayload& payload, ZubPCBuilderObserver* observer) {
    m_cache.Clear();
    m_tree.clear();
    m_observer = observer;
    m_repository = m_cloud.GetBuildContent().GetDataRepository().get();
    if (!m_repository) return ZUBPCLOD_E_NO_REPOSITORY;
    ZUB_RETURN_IF_FAILED(m_cloud.GetCoordinateSystem(m_system));
    const bool doubles = m_system == zubpc::DOUBLE_PRECISION;
    m_recordSize = doubles ? 36 : 24;
    m_radiusOffset = doubles ? 32 : 20;
    const ZubPointCloudSettings& settings = m_cloud.GetBuildSettings();
    m_pointCount = m_cloud.GetPointCount();
    m_budget = ComputeBudget(settings, m_pointCount);
    m_nodeCap = NodePointCap(settings);

    std::vector<ZubPCBuildLeaf> loadable;
    ZUB_RETURN_IF_FAILED(m_cloud.GetLoadableLeaves(loadable));
    if (loadable.empty()) return E_UNEXPECTED;
    m_leaves.clear();
    m_leaves.reserve(loadable.size());
    m_sourceEnd = 0;
    for (const ZubPCBuildLeaf& leaf : loadable) {
        m_leaves.emplace_back();
        m_leaves.back().node = leaf;
        m_sourceEnd = std::max<uint64_t>(m_sourceEnd, leaf.firstPoint + leaf.pointCount);
    }

    // The workers' scratch and the merge cursors are freed when their stages end; their pages go
    // back to the system then, so that they do not add to the stages after them.
    HRESULT hr = doubles ? ComputeLeafRadii<double>() : ComputeLeafRadii<float>();
    JexReleaseFreeMemory();
    if (SUCCEEDED(hr)) hr = ComputeSpacingAndLeafRadii();
    if (SUCCEEDED(hr)) hr = doubles ? Select<double>() : Select<float>();
    // The held records go back on a thread of their own while the tree is written.
    m_releasingBytes = 0;
    for (const auto& store : m_radiiStores) m_releasingBytes += store ? store->Bytes() : 0;
    try {
        m_releasing = std::async(std::launch::async, [stores = std::move(m_radiiStores)]() mutable { stores.clear(); });
    } catch (const std::system_error&) {
    }
    m_radiiStores.clear();
    JexReleaseFreeMemory();
    RemoveTemporaryStreams();
    ZUB_RETURN_IF_FAILED(hr);
    ZUB_RETURN_IF_FAILED(FinaliseTree(iteration));
    ZUB_RETURN_IF_FAILED(WritePoints(payload));
    // The nodes' sources are written: their memory goes back before the columns are gathered.
    std::vector<TreeNode>().swap(m_tree);
    JexReleaseFreeMemory();
    ObserverStep step(m_observer, 0, ZubPCBuilderObserver::kLODWriteNodes);
    payload.endOffset = payload.offset + ZubPCLODNodeCacheImpl::GetStreamSize(m_header);
    ZUB_RETURN_IF_FAILED(m_cache.WriteNodeStream());
    hr = m_cache.FillLODColumns(payload, m_cache.GetLODMetaDataNames(), m_entries);
    decltype(m_entries)().swap(m_entries);
    return hr;
}

// ---- per-leaf radii ------------------------------------------------------------------------------

namespace {

// The state of one worker of the per-leaf stage.
struct RadiiWorker {
    std::string name;
    std::unique_ptr<ZubPCStream> stream;
    std::unique_ptr<ZubPCRecordStore> memory;  // instead of the stream when the budget holds the records
    uint64_t written = 0;
    std::unique_ptr<ZubPCStaticPositionsContainer> positions;
    std::unique_ptr<ZubPCCoverageRadii> scratch;
    ZubPCRadiusSorter sorter;
    std::vector<ZubPCLODBuilder::LeafStatistic> statistics;
    zubpc::builder::MappedVector<uint8_t> records;
    zubpc::builder::MappedVector<uint8_t> coordinates;
    HRESULT result = S_OK;
};

}  // namespace

template <typename T>
HRESULT ZubPCLODBuilder::ComputeLeafRadii() {
    ObserverStep step(m_observer, m_pointCount, ZubPCBuilderObserver::kLODLeafRadii);
    const ZubPCMetaDataContainer* column = m_cloud.GetBuildContent().GetMetaDataContainer("DEF_POSITION");
    const auto* source = dynamic_cast<const ZubPCStaticPositionsContainer*>(column);
    if (!source) return ZUBPCLOD_E_NO_POS_METADATA;
    std::unique_ptr<ZubPCStaticPositionsContainer> positions = ClonePositions(*source);
    if (!positions) return ZUBPCLOD_E_NO_POS_METADATA;
    if (positions->GetDataSize() != 3 * sizeof(T)) return ZUBPCLOD_E_INVALID_FLOAT_PRECISION;
    const uint32_t pointsPerPage = m_cloud.GetBuildSettings().GetPointPerPage();
    const uint32_t recordSize = m_recordSize, radiusOffset = m_radiusOffset;
    ZubPCIDataRepository* repository = m_repository;

    // Every point's record is written once; half the budget may hold them all.
    const bool inMemory = m_pointCount * recordSize <= m_cloud.GetBuildSettings().GetMaxBuilderBytes() / 2;
    tbb::enumerable_thread_specific<RadiiWorker> workers;
    auto processLeaf = [&](LeafEntry& leaf) {
        RadiiWorker& w = workers.local();
        if (FAILED(w.result)) return;
        if (!w.positions) {
            w.name = zubpc::builder::kCoverageRadiiPrefix + JexUuid().ToString();
            if (inMemory)
                w.memory = std::make_unique<ZubPCRecordStore>(recordSize);
            else
                w.stream.reset(repository->CreateTemporaryStream(JexUnicodeString(w.name)));
            w.positions = ClonePositions(*positions);
            w.scratch = std::make_unique<ZubPCCoverageRadii>(pointsPerPage);
            if ((!w.stream && !w.memory) || !w.positions || (w.stream && FAILED(w.stream->Seek(0)))) {
                w.result = ZUBPCLOD_E_OUTOFMEMORY;
                return;
            }
        }
        const uint64_t k = leaf.node.pointCount, first = leaf.node.firstPoint;
        leaf.stream = w.name;
        leaf.offset = static_cast<int64_t>(w.written);
        w.coordinates.resize(k * 3 * sizeof(T));
        w.positions->Seek(first);
        if (k && FAILED(w.result = w.positions->Read(w.coordinates.data(), k))) return;
        // Every byte of a record is written below (the radius by the ordering), so the buffer is
        // not cleared first.
        w.records.resize(k * recordSize);
        for (uint64_t i = 0; i < k; ++i) {
            uint8_t* r = w.records.data() + i * recordSize;
            const uint64_t index = first + i;
            std::memcpy(r + kIndexOffset, &index, sizeof(index));
            std::memcpy(r + kPositionOffset, w.coordinates.data() + i * 3 * sizeof(T), 3 * sizeof(T));
        }
        if (FAILED(w.result = w.scratch->OrderPoints<T>(w.records.data(), k, recordSize, kPositionOffset,
                                                         radiusOffset, 0)))
            return;
        T centre[3];
        std::memcpy(centre, w.records.data() + kPositionOffset, sizeof(centre));
        for (int a = 0; a < 3; ++a) leaf.centre[a] = static_cast<double>(centre[a]);
        leaf.spread = RecordRadius(w.records.data(), radiusOffset);
        w.sorter.Sort(w.records.data(), k, recordSize, radiusOffset);
        leaf.ordered = ComesInOrder(w.records.data(), k, recordSize, radiusOffset, leaf.second);
        const uint64_t tenth = static_cast<uint64_t>(std::trunc(static_cast<double>(k) * 0.1));
        w.statistics.push_back({static_cast<uint32_t>(k), RecordRadius(w.records.data() + tenth * recordSize, radiusOffset)});
        if (w.memory) {
            w.memory->Append(reinterpret_cast<const char*>(w.records.data()), k);
        } else {
            if (FAILED(w.result = repository->CheckDiskSpace(k * recordSize))) return;
            if (!WriteAll(*w.stream, w.records.data(), w.records.size())) {
                w.result = ZUBPCLOD_E_WRITE_FAIL;
                return;
            }
        }
        w.written += w.records.size();
        step.Update(k);
    };
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, m_leaves.size()), loop.Tasks([&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) processLeaf(m_leaves[i]);
    }), tbb::auto_partitioner());
    loop.Joined();

    HRESULT first = S_OK;
    m_statistics.clear();
    std::map<std::string, int32_t> stores;
    for (RadiiWorker& w : workers) {
        if (w.memory) {
            stores[w.name] = static_cast<int32_t>(m_radiiStores.size());
            m_radiiStores.push_back(std::move(w.memory));
        } else if (!w.name.empty()) {
            m_temporary.push_back(w.name);
        }
        if (w.stream && SUCCEEDED(w.result)) w.result = w.stream->Flush();
        w.stream.reset();
        m_temporaryBytes += w.written;
        m_statistics.insert(m_statistics.end(), w.statistics.begin(), w.statistics.end());
        if (FAILED(w.result) && SUCCEEDED(first)) first = w.result;
    }
    for (LeafEntry& leaf : m_leaves) {
        const auto it = stores.find(leaf.stream);
        if (it != stores.end()) leaf.store = it->second;
    }
    return first;
}

HRESULT ZubPCLODBuilder::ComputeSpacingAndLeafRadii() {
    {
        ObserverStep step(m_observer, 0, ZubPCBuilderObserver::kLODSpacing);
        m_chunk.spacing = ComputeSpacing(m_statistics, m_pointCount);
    }
    ObserverStep step(m_observer, 0, ZubPCBuilderObserver::kLODSpacing);
    const size_t n = m_leaves.size();
    std::vector<double> centres(3 * n);
    std::vector<float> spreads(n), radii(n);
    for (size_t i = 0; i < n; ++i) {
        std::copy_n(m_leaves[i].centre, 3, &centres[3 * i]);
        spreads[i] = m_leaves[i].spread;
    }
    ZubPCCoverageRadii ordering(n);
    ZUB_RETURN_IF_FAILED(ordering.OrderLeaves(centres.data(), spreads.data(), radii.data(), n, 0));
    for (size_t i = 0; i < n; ++i) m_leaves[i].spread = std::max(m_leaves[i].spread, radii[i]);
    return S_OK;
}

// ---- selection -----------------------------------------------------------------------------------

namespace zub::lod_merge {

// One leaf's records in the merge: read in place from the held records, or a chunk in memory,
// reread from the leaf's stream when used up.
struct Cursor {
    size_t leaf;
    uint64_t count;      // records of the leaf
    uint64_t position;   // records consumed
    uint64_t chunk;      // records per read
    std::vector<uint8_t> buffer;
    float radius;        // of the current record
    uint64_t code;       // of the current record
    uint64_t source;     // of the current record
    double point[3];     // of the current record
    const ZubPCRecordStore* store = nullptr;  // the held records that hold the leaf's, if any
    uint64_t first = 0;                       // the leaf's first record there
};

// A cursor in the merge heap, with the key copied so that comparisons stay within the heap.
struct CursorKey {
    float radius;   // of the cursor's current record
    uint32_t index; // of the cursor, in leaf order
};

bool KeyLess(const CursorKey& a, const CursorKey& b) {
    if (a.radius != b.radius) return a.radius < b.radius;
    return a.index > b.index;  // equal radii: the earlier leaf first
}

// The cursors' tournament: a tree of losers over the cursors' current keys, whose winner is the
// largest key. The popped cursor usually comes straight back with its next record, and the way
// from its leaf to the top decides the next winner with one comparison a level.
class CursorTournament {
public:
    void Push(const CursorKey& key) { m_keys.push_back(key); }
    // Keys of minus infinity (no radius is) stand for no cursor.
    void MakeHeap() {
        m_live = static_cast<size_t>(std::count_if(m_keys.begin(), m_keys.end(), [](const CursorKey& k) {
            return k.radius != -std::numeric_limits<float>::infinity();
        }));
        m_size = 1;
        while (m_size < m_keys.size()) m_size *= 2;
        m_keys.resize(m_size, CursorKey{-std::numeric_limits<float>::infinity(), UINT32_MAX});
        m_losers.assign(m_size, 0);
        std::vector<uint32_t> winners(2 * m_size);
        for (uint32_t s = 0; s < m_size; ++s) winners[m_size + s] = s;
        for (uint32_t node = m_size - 1; node >= 1; --node) {
            const uint32_t a = winners[2 * node], b = winners[2 * node + 1];
            const bool aWins = !KeyLess(m_keys[a], m_keys[b]);
            winners[node] = aWins ? a : b;
            m_losers[node] = aWins ? b : a;
        }
        m_winner = m_size > 1 ? winners[1] : 0;
    }
    bool Empty() const { return m_live == 0; }
    const CursorKey& Top() const { return m_keys[m_winner]; }
    // The place of the top key in the order of the pushes.
    uint32_t TopSlot() const { return m_winner; }
    void ReplaceTop(const CursorKey& key) {
        m_keys[m_winner] = key;
        Replay();
    }
    void PopTop() {
        m_keys[m_winner] = CursorKey{-std::numeric_limits<float>::infinity(), UINT32_MAX};
        --m_live;
        Replay();
    }

private:
    void Replay() {
        uint32_t winner = m_winner;
        for (uint32_t node = (winner + m_size) / 2; node >= 1; node /= 2)
            if (KeyLess(m_keys[winner], m_keys[m_losers[node]])) std::swap(winner, m_losers[node]);
        m_winner = winner;
    }
    std::vector<CursorKey> m_keys;   // by cursor, padded with keys below every other
    std::vector<uint32_t> m_losers;  // the loser of each inner node, a cursor
    uint32_t m_size = 1;
    uint32_t m_winner = 0;
    size_t m_live = 0;
};

// The tournament of the grouped merge, whose radii have no NaN among them: each key packs its
// radius and its slot (the place in the order of the pushes) into one integer that orders as
// KeyLess does when the slots run in leaf order, so that the replay from the popped slot's leaf
// to the top is a chain of unsigned minima and maxima, with no branch that depends on the data.
class OrderedTournament {
public:
    void Push(float radius) {
        m_losers.push_back(Pack(radius, static_cast<uint32_t>(m_losers.size())));
    }
    // A slot with nothing in it.
    void PushNone() { m_losers.push_back(kNone); }
    void MakeHeap() {
        m_live = static_cast<size_t>(std::count_if(m_losers.begin(), m_losers.end(), [](uint64_t k) { return k != kNone; }));
        m_size = 1;
        while (m_size < m_losers.size()) m_size *= 2;
        std::vector<uint64_t> winners(2 * m_size, kNone);
        std::copy(m_losers.begin(), m_losers.end(), winners.begin() + m_size);
        m_losers.assign(m_size, kNone);
        for (uint32_t node = m_size - 1; node >= 1; --node) {
            winners[node] = std::max(winners[2 * node], winners[2 * node + 1]);
            m_losers[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        }
        m_winner = winners[1];
    }
    bool Empty() const { return m_live == 0; }
    // The top key's place in the order of the pushes.
    uint32_t TopSlot() const { return UINT32_MAX - static_cast<uint32_t>(m_winner); }
    // The top slot's next radius.
    void ReplaceTop(float radius) {
        const uint32_t slot = TopSlot();
        Replay(slot, Pack(radius, slot));
    }
    void PopTop() {
        --m_live;
        Replay(TopSlot(), kNone);
    }

private:
    static constexpr uint64_t kNone = 0;  // below every packed key
    // Radius bits turned so that unsigned order is float order (-0 taken as +0), above the
    // complement of the slot, so that equal radii put the earlier slot first.
    static uint64_t Pack(float radius, uint32_t slot) {
        uint32_t bits;
        const float r = radius + 0.0f;
        std::memcpy(&bits, &r, sizeof(bits));
        bits = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
        return (static_cast<uint64_t>(bits) << 32) | (UINT32_MAX - slot);
    }
    // Keys are unique but for kNone, so the larger one of each match is the winner. The exchange
    // goes through a mask: a compiler turns a plain minimum and maximum back into a branch, which
    // the merge's keys mispredict half the time.
    void Replay(uint32_t slot, uint64_t key) {
        for (uint32_t node = (slot + m_size) / 2; node >= 1; node /= 2) {
            const uint64_t loser = m_losers[node];
            const uint64_t exchange = (loser ^ key) & (0 - static_cast<uint64_t>(loser > key));
            m_losers[node] = loser ^ exchange;
            key ^= exchange;
        }
        m_winner = key;
    }
    std::vector<uint64_t> m_losers;  // the pushed keys until the tree is made, then each inner node's loser
    uint64_t m_winner = kNone;
    uint32_t m_size = 1;
    size_t m_live = 0;
};

// Reads the leaves' records for the cursors, from the leaves' streams or from the held records,
// and describes a cursor's current record. Reads of different cursors may run at once.
template <typename T>
class CursorReader {
public:
    using Leaves = std::vector<ZubPCLODBuilder::LeafEntry>;
    using Stores = std::vector<std::unique_ptr<ZubPCRecordStore>>;
    CursorReader(const Leaves& leaves, const Stores& stores, ZubPCIDataRepository& repository, uint32_t recordSize,
                 uint32_t radiusOffset, const morton::MortonFunctorWithSeed<uint64_t, T>& functor)
        : m_leaves(leaves), m_stores(stores), m_repository(repository), m_recordSize(recordSize),
          m_radiusOffset(radiusOffset), m_functor(functor) {}

    // Whether the leaf's records are read in place from the held records (no chunk is buffered).
    bool ReadsInPlace(const Cursor& c) const { return m_leaves[c.leaf].store >= 0; }

    // The cursor's first record, which stands for the whole leaf among the others with the
    // leaf's spread as its radius.
    HRESULT Start(Cursor& c) const {
        const ZubPCLODBuilder::LeafEntry& leaf = m_leaves[c.leaf];
        if (ReadsInPlace(c)) {
            c.store = m_stores[static_cast<size_t>(leaf.store)].get();
            c.first = static_cast<uint64_t>(leaf.offset) / m_recordSize;
        } else {
            ZUB_RETURN_IF_FAILED(Load(c));
        }
        Describe(c);
        c.radius = leaf.spread;
        return S_OK;
    }
    // Moves past the current record; `more` is false when the leaf has none left.
    HRESULT Advance(Cursor& c, bool& more) const {
        more = ++c.position < c.count;
        if (!more) return S_OK;
        if (!c.store && c.position % c.chunk == 0) ZUB_RETURN_IF_FAILED(Load(c));
        Describe(c);
        return S_OK;
    }

private:
    HRESULT Load(Cursor& c) const {
        const ZubPCLODBuilder::LeafEntry& leaf = m_leaves[c.leaf];
        const uint64_t n = std::min(c.chunk, c.count - c.position);
        c.buffer.resize(n * m_recordSize);
        std::unique_ptr<ZubPCInputStream> in(m_repository.CreateTemporaryInputStream(JexUnicodeString(leaf.stream)));
        if (!in) return ZUBPCLOD_E_OPEN_FAIL;
        ZUB_RETURN_IF_FAILED(in->Seek(static_cast<uint64_t>(leaf.offset) + c.position * m_recordSize));
        if (!ReadAll(*in, c.buffer.data(), c.buffer.size())) return ZUBPCLOD_E_READ_FAIL;
        return S_OK;
    }
    void Describe(Cursor& c) const {
        const uint8_t* r;
        if (c.store) {
            r = reinterpret_cast<const uint8_t*>(c.store->At(c.first + c.position));
            // The cursor comes back after the other leaves had their turn: fetch its next record early.
            if (c.position + 1 < c.count) __builtin_prefetch(c.store->At(c.first + c.position + 1));
        } else {
            r = c.buffer.data() + (c.position % c.chunk) * m_recordSize;
            if ((c.position + 1) % c.chunk != 0 && c.position + 1 < c.count) __builtin_prefetch(r + m_recordSize);
        }
        c.radius = RecordRadius(r, m_radiusOffset);
        T p[3];
        std::memcpy(p, r + kPositionOffset, sizeof(p));
        c.code = m_functor(p);
        std::memcpy(&c.source, r + kIndexOffset, sizeof(c.source));
        for (int a = 0; a < 3; ++a) c.point[a] = static_cast<double>(p[a]);
    }

    static constexpr uint32_t kIndexOffset = 0;
    static constexpr uint32_t kPositionOffset = 8;
    const Leaves& m_leaves;
    const Stores& m_stores;
    ZubPCIDataRepository& m_repository;
    const uint32_t m_recordSize, m_radiusOffset;
    const morton::MortonFunctorWithSeed<uint64_t, T> m_functor;
};

// A record of the merge as the tree takes it.
struct Candidate {
    float radius;
    uint32_t cursor;  // in leaf order
    uint64_t code;
    uint64_t source;
    double point[3];
};

// Consecutive cursors merged on a worker ahead of the tree: their records in the order of the
// whole merge, which is the order of (radius descending, leaf, place in the leaf) when every
// leaf's records come by descending radius. The tree takes the records of `out` while a worker
// fills `ahead` with the next ones; the group's cursors, heap and result belong to that worker
// while it runs.
struct MergeGroup {
    // The tree's side, read for every record the tree takes.
    uint32_t first = 0, last = 0;  // cursors
    std::vector<Candidate> out;
    size_t next = 0;  // the first record of `out` the tree has not seen
    bool running = false;
    std::unique_ptr<tbb::task_group> filling;  // the worker's task, while `running`
    zub::TaskOrder order;
    // The worker's side, written for every record it merges: on cache lines of its own, so that
    // the worker's writes do not take the tree's lines away from the tree's thread.
    alignas(64) OrderedTournament heap;
    std::vector<Candidate> ahead;
    HRESULT result = S_OK;
    size_t Held() const { return out.size() - next; }
};

// Whether each leaf is finished: set by the tree's thread, read by the workers, which leave out
// the later records of a finished leaf (the tree passes over those it still gets).
using FinishedLeaves = std::unique_ptr<std::atomic<uint8_t>[]>;

// Fills `into` with the group's next records, up to `capacity`, leaving out the leaves that are
// finished.
template <typename T>
void Produce(MergeGroup& g, std::vector<Candidate>& into, std::vector<Cursor>& cursors, const CursorReader<T>& reader,
             const FinishedLeaves& finished, size_t capacity) {
    into.clear();
    HRESULT result = g.result;
    while (into.size() < capacity && !g.heap.Empty() && SUCCEEDED(result)) {
        const uint32_t index = g.first + g.heap.TopSlot();
        Cursor& c = cursors[index];
        if (finished[index].load(std::memory_order_relaxed)) {
            g.heap.PopTop();
            continue;
        }
        into.push_back(Candidate{c.radius, index, c.code, c.source, {c.point[0], c.point[1], c.point[2]}});
        bool more = false;
        result = reader.Advance(c, more);
        if (FAILED(result) || !more) g.heap.PopTop();
        else g.heap.ReplaceTop(c.radius);
    }
    g.result = result;
}

}  // namespace zub::lod_merge

using namespace zub::lod_merge;

void ZubPCLODBuilder::ReportAssigned() {
    if (m_observer && m_assigned > m_reported) m_observer->Update(m_assigned - m_reported);
    m_reported = m_assigned;
}

bool ZubPCLODBuilder::PlaceRecord(uint64_t code, uint64_t source, const double (&point)[3], float radius,
                                  int32_t splitLimit) {
    uint32_t node = 0;
    for (;;) {
        const int32_t depth = m_tree[node].record.depth;
        if (depth >= kMaxNodeDepth) break;
        const uint32_t child = m_tree[node].child[(code >> (54 - 3 * depth)) & 7];
        if (child == kNoChild) break;
        node = child;
    }
    if (m_tree[node].record.pointCount >= m_nodeCap) {
        const int32_t depth = m_tree[node].record.depth;
        if (depth >= splitLimit) return false;  // the leaf is finished: its remaining records are dropped
        const uint32_t octant = static_cast<uint32_t>((code >> (54 - 3 * depth)) & 7);
        TreeNode child;
        child.record.depth = depth + 1;
        child.record.prefix = m_tree[node].record.prefix * 8 + octant;
        m_tree.push_back(std::move(child));
        const uint32_t index = static_cast<uint32_t>(m_tree.size() - 1);
        m_tree[node].child[octant] = index;
        node = index;
        ReportAssigned();
    }
    TreeNode& target = m_tree[node];
    target.sources.push_back(source);
    target.record.Widen(point, radius);
    ++target.record.pointCount;
    ++m_assigned;
    return true;
}

bool ZubPCLODBuilder::LeavesComeInOrder() const {
    for (const LeafEntry& leaf : m_leaves)
        if (leaf.node.pointCount && (!leaf.ordered || !(leaf.spread >= leaf.second))) return false;
    return true;
}

template <typename T>
HRESULT ZubPCLODBuilder::Select() {
    ObserverStep step(m_observer, m_budget, ZubPCBuilderObserver::kLODSelection);
    morton::MortonFunctorWithSeed<uint64_t, T> functor;
    ZUB_RETURN_IF_FAILED(m_cloud.GetMortonFunctor(functor));
    const ZubPointCloudSettings& settings = m_cloud.GetBuildSettings();
    float threshold = settings.GetLODCoverageRadius();
    if (std::isnan(threshold)) threshold = -1.0f;  // a threshold that compares with nothing means none
    const CursorReader<T> reader(m_leaves, m_radiiStores, *m_repository, m_recordSize, m_radiusOffset, functor);
    const SelectionLimits limits{settings.GetMaxBuilderBytes(), SplitDepthLimit(settings), threshold};

    m_tree.assign(1, TreeNode{});
    m_tree[0].record.depth = -1;
    m_assigned = 0;
    m_reported = 0;
    const size_t concurrency = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    size_t live = 0;
    for (const LeafEntry& leaf : m_leaves) live += leaf.node.pointCount != 0;
    const size_t groups = std::min(4 * concurrency, live / kMinGroupCursors);
    const HRESULT hr = concurrency > 1 && groups > 1 && LeavesComeInOrder()
                           ? MergeGrouped<T>(reader, limits, groups)
                           : MergeSerial<T>(reader, limits);
    ZUB_RETURN_IF_FAILED(hr);
    ReportAssigned();
    int32_t deepest = -1;
    for (const TreeNode& n : m_tree) deepest = std::max(deepest, n.record.depth);
    m_header.pointCount = static_cast<uint32_t>(m_assigned);
    m_header.depth = deepest + 2;
    return S_OK;
}

namespace zub::lod_merge {

// Cursors of every leaf with records, in leaf order, reading `q` records at a time.
std::vector<Cursor> MakeCursors(const std::vector<ZubPCLODBuilder::LeafEntry>& leaves, uint64_t q) {
    std::vector<Cursor> cursors;
    cursors.reserve(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
        const uint64_t k = leaves[i].node.pointCount;
        if (k) cursors.push_back(Cursor{i, k, 0, std::min(k, q), {}, 0.0f, 0, 0, {0, 0, 0}});
    }
    return cursors;
}

}  // namespace zub::lod_merge

template <typename T>
HRESULT ZubPCLODBuilder::MergeSerial(const CursorReader<T>& reader, const SelectionLimits& limits) {
    // Held to the budget's bound per leaf, all cursors together could fill the whole budget beside
    // the tree and the cloud's own state; they get a quarter of it. Most leaves give only a small
    // share of their records to the levels of detail, so a cursor reads about twice its leaf's
    // share at a time and reads on only when that is used up.
    const uint64_t q = std::min(CursorChunk(limits.maxBuilderBytes / 4, m_recordSize, m_leaves.size()),
                                std::max<uint64_t>(kMinCursorRead, 2 * m_budget / m_leaves.size()));
    std::vector<Cursor> cursors = MakeCursors(m_leaves, q);
    CursorTournament heap;
    uint64_t cursorBytes = 0;
    for (Cursor& c : cursors) {
        ZUB_RETURN_IF_FAILED(reader.Start(c));
        if (!reader.ReadsInPlace(c)) cursorBytes += c.chunk * m_recordSize;
        heap.Push({c.radius, static_cast<uint32_t>(&c - cursors.data())});
    }
    heap.MakeHeap();
    m_peakCursorBytes = std::max(m_peakCursorBytes, cursorBytes);

    float radius = FLT_MAX;
    while (m_assigned < m_budget && !heap.Empty() && radius > limits.threshold) {
        Cursor& c = cursors[heap.Top().index];
        radius = c.radius;
        bool more = false;
        if (PlaceRecord(c.code, c.source, c.point, c.radius, limits.splitLimit))
            ZUB_RETURN_IF_FAILED(reader.Advance(c, more));
        if (more) heap.ReplaceTop({c.radius, heap.Top().index});
        else heap.PopTop();
    }
    return S_OK;
}

// The cursors are split into groups of consecutive leaves, each merged on a worker into buffers of
// records ahead of the tree; the caller's thread merges the groups' buffers into the tree, and a
// group's next buffer is filled while the tree takes its current one. A finished leaf's records
// still in the buffers are passed over, and the workers leave out its later ones, so the tree sees
// exactly the records of the single merge.
template <typename T>
HRESULT ZubPCLODBuilder::MergeGrouped(const CursorReader<T>& reader, const SelectionLimits& limits,
                                      size_t groupCount) {
    // The groups' buffers take a sixteenth of the budget, the cursors three sixteenths; each group
    // has two buffers of half its share.
    const uint64_t candidates = limits.maxBuilderBytes / 16 / sizeof(Candidate) / groupCount;
    const size_t capacity = static_cast<size_t>(std::clamp<uint64_t>(candidates, kMinCursorRead, kMaxGroupRecords));
    const size_t half = std::max<size_t>(1, capacity / 2);
    const uint64_t q = std::min(CursorChunk(limits.maxBuilderBytes / 16 * 3, m_recordSize, m_leaves.size()),
                                std::max<uint64_t>(kMinCursorRead, 2 * m_budget / m_leaves.size()));
    std::vector<Cursor> cursors = MakeCursors(m_leaves, q);
    std::vector<MergeGroup> groups(groupCount);
    for (size_t g = 0; g < groupCount; ++g) {
        groups[g].first = static_cast<uint32_t>(cursors.size() * g / groupCount);
        groups[g].last = static_cast<uint32_t>(cursors.size() * (g + 1) / groupCount);
        groups[g].filling = std::make_unique<tbb::task_group>();
    }
    uint64_t cursorBytes = groupCount * capacity * sizeof(Candidate);
    for (const Cursor& c : cursors)
        if (!reader.ReadsInPlace(c)) cursorBytes += c.chunk * m_recordSize;
    m_peakCursorBytes = std::max(m_peakCursorBytes, cursorBytes);

    FinishedLeaves finished(new std::atomic<uint8_t>[cursors.size()]);
    for (size_t i = 0; i < cursors.size(); ++i) finished[i].store(0, std::memory_order_relaxed);
    // Starts the groups' cursors and fills their first buffers; the first failure in cursor order
    // ends the selection, as it would in a single merge.
    {
        zub::TaskOrder loop;
        tbb::parallel_for(size_t{0}, groupCount, loop.Tasks([&](size_t gi) {
            MergeGroup& g = groups[gi];
            g.out.reserve(half);
            g.ahead.reserve(half);
            for (uint32_t i = g.first; i < g.last && SUCCEEDED(g.result); ++i) {
                g.result = reader.Start(cursors[i]);
                g.heap.Push(cursors[i].radius);
            }
            if (FAILED(g.result)) return;
            g.heap.MakeHeap();
            Produce(g, g.out, cursors, reader, finished, half);
        }));
        loop.Joined();
    }
    // A group's next buffer, filled on a worker; and the wait for it.
    auto fillAhead = [&](MergeGroup& g) {
        if (g.heap.Empty() || FAILED(g.result)) return;
        g.order.Start();
        g.running = true;
        g.filling->run(g.order.Tasks([&g, &cursors, &reader, &finished, half] {
            Produce(g, g.ahead, cursors, reader, finished, half);
        }));
    };
    auto waitAhead = [](MergeGroup& g) {
        if (!g.running) return;
        g.filling->wait();
        g.order.Joined();
        g.running = false;
    };
    // Every worker's task ends before the cursors and groups go, whatever the way out; a failure
    // thrown by one of them goes on from the wait that met it.
    struct WaitAll {
        std::vector<MergeGroup>& groups;
        decltype(waitAhead)& wait;
        ~WaitAll() {
            for (MergeGroup& g : groups) {
                try {
                    wait(g);
                } catch (...) {
                    g.running = false;
                }
            }
        }
    } waitAll{groups, waitAhead};

    OrderedTournament top;
    for (MergeGroup& g : groups) {
        if (g.Held() == 0 && FAILED(g.result)) return g.result;
        // Groups hold consecutive leaves: the group order decides equal radii as the leaf order would.
        if (g.Held()) top.Push(g.out[0].radius);
        else top.PushNone();
        fillAhead(g);
    }
    top.MakeHeap();

    float radius = FLT_MAX;
    while (m_assigned < m_budget && !top.Empty() && radius > limits.threshold) {
        MergeGroup& g = groups[top.TopSlot()];
        const Candidate& r = g.out[g.next];
        if (!finished[r.cursor].load(std::memory_order_relaxed)) {
            radius = r.radius;
            if (!PlaceRecord(r.code, r.source, r.point, r.radius, limits.splitLimit))
                finished[r.cursor].store(1, std::memory_order_relaxed);
        }
        if (++g.next == g.out.size()) {
            waitAhead(g);
            g.out.swap(g.ahead);
            g.ahead.clear();  // the records just taken; a fill starts from nothing
            g.next = 0;
            if (g.out.empty()) {
                if (FAILED(g.result)) return g.result;
                top.PopTop();
                continue;
            }
            fillAhead(g);
        }
        // The group comes back after the others had their turn: fetch its record after next early.
        if (g.next + 1 < g.out.size()) {
            const char* after = reinterpret_cast<const char*>(&g.out[g.next + 1]);
            __builtin_prefetch(after);
            __builtin_prefetch(after + sizeof(Candidate) - 1);
        }
        top.ReplaceTop(g.out[g.next].radius);
    }
    return S_OK;
}

// ---- finishing -----------------------------------------------------------------------------------

namespace {

// Cuts the source indices, range after range upwards, into ranges that hold at most `limit` of the
// LOD nodes' sources (each node's sorted, every source in one node at most).
class BatchRanges {
public:
    BatchRanges(const std::vector<ZubPCLODBuilder::TreeNode>& tree, uint64_t limit)
        : m_tree(tree), m_limit(limit), m_at(tree.size(), 0) {}

    // The end of the range that begins at `from` (no lower than the last range's end): `to`, or
    // the last end before it whose range keeps within the limit.
    uint64_t End(uint64_t from, uint64_t to) {
        for (size_t id = 0; id < m_tree.size(); ++id) {
            const std::vector<uint64_t>& s = m_tree[id].sources;
            m_at[id] = static_cast<size_t>(std::lower_bound(s.begin() + static_cast<ptrdiff_t>(m_at[id]), s.end(), from) - s.begin());
        }
        if (Within(to)) return to;
        // A range of one index holds one source at most.
        uint64_t lo = from + 1, hi = to;
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            (Within(mid) ? lo : hi) = mid;
        }
        return lo;
    }

    // The sources from the current range's start up to `end`.
    uint64_t Sources(uint64_t end) const { return Count(end, std::numeric_limits<uint64_t>::max()); }

private:
    // Whether the sources from the current range's start up to `end` keep within the limit.
    bool Within(uint64_t end) const { return Count(end, m_limit) <= m_limit; }
    // The sources from the current range's start up to `end`, counted until they pass `stop`.
    uint64_t Count(uint64_t end, uint64_t stop) const {
        uint64_t count = 0;
        for (size_t id = 0; id < m_tree.size() && count <= stop; ++id) {
            const std::vector<uint64_t>& s = m_tree[id].sources;
            const auto first = s.begin() + static_cast<ptrdiff_t>(m_at[id]);
            count += static_cast<uint64_t>(std::lower_bound(first, s.end(), end) - first);
        }
        return count;
    }

    const std::vector<ZubPCLODBuilder::TreeNode>& m_tree;
    const uint64_t m_limit;
    std::vector<size_t> m_at;  // by node: its first source not below the current range's start
};

}  // namespace

HRESULT ZubPCLODBuilder::FinaliseTree(uint64_t iteration) {
    ObserverStep step(m_observer, 0, ZubPCBuilderObserver::kLODFinalize);
    ZUB_RETURN_IF_FAILED(m_cloud.GetOrigin(m_chunk.origin));
    m_header.pointSize = m_system == zubpc::DOUBLE_PRECISION ? 28 : 16;
    m_header.extendedSize = 0;
    m_header.lodCount = static_cast<uint32_t>(m_tree.size());
    m_header.version = kCurrentVersion;
    m_cache.SetStreamNumber(iteration);
    ZUB_RETURN_IF_FAILED(m_cache.BuildLODCompanions());

    // Breadth-first ids: by depth, then by prefix.
    std::vector<uint32_t> order(m_tree.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const auto& ra = m_tree[a].record;
        const auto& rb = m_tree[b].record;
        return ra.depth != rb.depth ? ra.depth < rb.depth : ra.prefix < rb.prefix;
    });
    std::vector<uint32_t> idOf(m_tree.size());
    for (uint32_t id = 0; id < order.size(); ++id) idOf[order[id]] = id;
    std::vector<TreeNode> sorted;
    sorted.reserve(m_tree.size());
    std::vector<ZubPCOctreeLODNodeV5> records;
    records.reserve(m_tree.size());
    uint64_t first = 0;
    for (uint32_t id = 0; id < order.size(); ++id) {
        TreeNode& n = m_tree[order[id]];
        n.record.id = id;
        n.record.firstPoint = first;
        first += n.record.pointCount;
        for (int o = 0; o < 8; ++o) n.record.child[o] = n.child[o] == kNoChild ? kNoChild : idOf[n.child[o]];
        records.push_back(n.record);
        sorted.push_back(std::move(n));
    }
    m_tree = std::move(sorted);
    m_cache.AdoptTree(m_header, m_chunk, iteration, std::move(records));
    return S_OK;
}

HRESULT ZubPCLODBuilder::WritePoints(ZubPCUpdItrLODPayload& payload) {
    ObserverStep step(m_observer, m_header.pointCount, ZubPCBuilderObserver::kLODWritePoints);
    ZubPCLODContainer* container = m_cache.GetContainer();
    std::unique_ptr<ZubPCStream> out(container ? container->CreateLODStream() : nullptr);
    if (!out) return ZUBPCLOD_E_FILE_NOT_FOUND;
    ZUB_RETURN_IF_FAILED(out->Seek(payload.offset));
    if (m_header.lodCount == 0 || m_header.pointCount == 0) return ZUBPCLOD_E_NO_LOD;
    if (m_header.pointSize == 0) return ZUBPCLOD_E_NO_METADATA;
    ZubPCLODBlockHead head;
    head.header = m_header;
    head.chunk = m_chunk;
    head.streamNumber = m_cache.GetLODStreamNumber();
    const std::vector<uint8_t> bytes = head.Serialize();
    if (bytes.size() != ZubPCLODNodeCacheImpl::GetHeaderSize(m_header)) return ZUBPCLOD_E_INVALID_NODE_CACHE_SIZE;
    if (!WriteAll(*out, bytes.data(), bytes.size())) return ZUBPCLOD_E_WRITE_FAIL;

    // Ranks: a point's place in its node's sorted list. The entries by ascending source index are
    // then made range of source indices by range on every thread and written in order.
    zub::TaskOrder loop;
    tbb::parallel_for(size_t{0}, m_tree.size(), loop.Tasks([&](size_t id) {
        std::sort(m_tree[id].sources.begin(), m_tree[id].sources.end());
    }));
    loop.Joined();
    const uint64_t budget = m_cloud.GetBuildSettings().GetMaxBuilderBytes();
    const uint64_t chunk = EntryChunk(budget, m_header.pointCount);
    // The records of the radii may still be going back; beside them this step's entries would pass
    // the budget, so they are waited for.
    if (m_releasing.valid() && m_releasingBytes + 8 * uint64_t{m_header.pointCount} + chunk * kEntrySize > budget) {
        m_releasing.wait();
        JexReleaseFreeMemory();
    }
    // The batches in flight hold at most a chunk of entries between them, each entry twice (as an
    // entry and as its bytes): a batch's range of source indices ends where it would pass its share
    // of entries, however unevenly the LOD points lie over the cloud's indices. More ranges than
    // threads keep every thread busy.
    const uint64_t concurrency = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    const uint64_t tokens = 2 * concurrency;
    const uint64_t perBatch = std::max<uint64_t>(1, chunk / (2 * tokens));
    const uint64_t ranges = std::max<uint64_t>(4 * concurrency, (m_header.pointCount + perBatch - 1) / perBatch);
    // A later version's leaves keep points of earlier ones anywhere below the columns' end.
    const uint64_t span = std::max<uint64_t>(1, (m_sourceEnd + ranges - 1) / ranges);
    struct EntryBatch {
        uint64_t from = 0, to = 0;  // source indices
        uint64_t first = 0, count = 0;  // the entries': the first's place in the block, and how many
        std::vector<ZubPCLODPointEntry> entries;  // unless they are kept
        std::vector<uint8_t> bytes;
        uint64_t held = 0;  // the bytes of both buffers
    };
    // What the batches' buffers hold between them, and its peak: their capacities, which a batch
    // reserves for its share of entries once.
    std::atomic<uint64_t> held{0}, peak{0};
    auto account = [&](EntryBatch& b) {
        const uint64_t now = b.entries.capacity() * sizeof(ZubPCLODPointEntry) + b.bytes.capacity();
        const uint64_t total = held.fetch_add(now - b.held) + now - b.held;
        b.held = now;
        uint64_t seen = peak.load();
        while (total > seen && !peak.compare_exchange_weak(seen, total)) {
        }
    };
    // The columns are gathered from the entries afterwards when a quarter of the budget holds them.
    // The batches then sort their entries in place there, each at its own part, known when the
    // batch is cut; so only the stream's writes are left to the serial stage.
    m_entries.clear();
    const bool keep = uint64_t{m_header.pointCount} * kEntrySize <= m_cloud.GetBuildSettings().GetMaxBuilderBytes() / 4;
    try {
        if (keep) m_entries.resize(m_header.pointCount);
    } catch (const std::bad_alloc&) {
        return ZUBPCLOD_E_OUTOFMEMORY;
    }
    uint64_t nextFrom = 0, nextFirst = 0;
    BatchRanges cut(m_tree, perBatch);
    auto fill = [&](EntryBatch& b) -> HRESULT {
        if (nextFrom >= m_sourceEnd) return S_FALSE;
        b.from = nextFrom;
        b.to = cut.End(nextFrom, std::min(m_sourceEnd, nextFrom + span));
        b.first = nextFirst;
        b.count = cut.Sources(b.to);
        // More sources than the header counts would be a tree that does not add up.
        if (b.count > m_header.pointCount - nextFirst) return ZUBPCLOD_E_INVALID_LOD_NODE;
        nextFrom = b.to;
        nextFirst += b.count;
        return S_OK;
    };
    auto make = [&](EntryBatch& b) {
        ZubPCLODPointEntry* at = keep ? m_entries.data() + b.first : nullptr;
        if (!keep) {
            b.entries.reserve(perBatch);
            b.entries.resize(b.count);
            at = b.entries.data();
        }
        ZubPCLODPointEntry* next = at;
        for (uint32_t id = 0; id < m_tree.size(); ++id) {
            const std::vector<uint64_t>& sources = m_tree[id].sources;
            const auto first = std::lower_bound(sources.begin(), sources.end(), b.from);
            const auto last = std::lower_bound(first, sources.end(), b.to);
            for (auto it = first; it != last; ++it)
                *next++ = {*it, id, static_cast<uint32_t>(it - sources.begin())};
        }
        // Every point is in one node at most, so the source index orders the entries alone.
        std::sort(at, next,
                  [](const ZubPCLODPointEntry& x, const ZubPCLODPointEntry& y) { return x.sourceIndex < y.sourceIndex; });
        b.bytes.reserve(perBatch * kEntrySize);
        b.bytes.resize(b.count * kEntrySize);
        for (uint64_t i = 0; i < b.count; ++i) at[i].Store(b.bytes.data() + i * kEntrySize);
        account(b);
    };
    auto write = [&](EntryBatch& b) -> HRESULT {
        if (!WriteAll(*out, b.bytes.data(), b.bytes.size())) return ZUBPCLOD_E_WRITE_FAIL;
        step.Update(b.count);
        return S_OK;
    };
    const HRESULT hr = zub::BatchPipeline<EntryBatch>::Run(static_cast<size_t>(tokens), fill, make, write);
    m_peakEntryBytes = std::max(m_peakEntryBytes, peak.load());
    ZUB_RETURN_IF_FAILED(hr == E_OUTOFMEMORY ? ZUBPCLOD_E_OUTOFMEMORY : hr);
    // Entries short of the header's count leave parts unwritten: the columns then read the block.
    if (nextFirst != m_header.pointCount) m_entries.clear();
    return out->Flush();
}
