#include "cloud/dispatch_run.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cloud/double_dispatcher.h"
#include "cloud/node_cache.h"
#include "cloud/octree_cache.h"
#include "cloud/traversal_context.h"
#include "cloud/walk_mark.h"
#include "core/result_codes.h"
#include "host/task_order.h"

namespace {
// The answers whose low 16 bits are 0x4004: the scheduler cannot hold the cluster's pages.
constexpr uint16_t kCannotHold = 0x4004;

void Describe(ZubPCDispatchRun::Side& side, ZubPCAcceleratorImpl& impl, uint32_t slot) {
    side.impl = &impl;
    side.cache = impl.GetPointPageCache();
    side.slot = slot;
    side.selection = impl.GetSelection();
    const ZubPCMetaDataInfo& layout = side.cache->GetLayout();
    side.recordSize = layout.GetTotalMetaDataSize();
    side.pointsPerPage = side.cache->GetPointsPerPage();
    if (layout.IsRegistered(zubpc::kPositionMetaName)) {
        side.positionOffset = layout.GetMetaDataOffset(zubpc::kPositionMetaName);
        side.positionSize = layout.GetMetaDataSize(zubpc::kPositionMetaName);
    }
}

void MakePools(ZubPCDispatchRun::Side& side, uint64_t mainBuffers, uint64_t neighbourBuffers) {
    if (!side.filters) return;
    side.mainPool = std::make_unique<ZubPCFilterBufferPool>(side.recordSize, side.pointsPerPage, mainBuffers);
    side.neighbourPool = std::make_unique<ZubPCFilterBufferPool>(side.recordSize, side.pointsPerPage, neighbourBuffers);
}

// k(mask) of a double dispatch's pools: 6 for face, 8 for corner and 12 for edge neighbours, 26
// for the distance masks.
uint32_t NeighbourCells(uint16_t mask) {
    uint32_t k = 0;
    if (mask & zubpc::FACE_NEIGHBOURS) k += 6;
    if (mask & zubpc::CORNER_NEIGHBOURS) k += 8;
    if (mask & zubpc::EDGE_NEIGHBOURS) k += 12;
    return k ? k : 26;
}
}  // namespace

ZubPCDispatchRun::ZubPCDispatchRun(ZubPCAcceleratorImpl& impl, ZubPCTraversalContext& context,
                                   ZubPCDispatcher& dispatcher, const zubpc::DispatcherConfig& config,
                                   const zubpc::TraversalConfig& traversal, bool writing, ZubPCAcceleratorImpl* other,
                                   const zubpc::DoubleDispatcherConfig* doubleConfig)
    : m_impl(impl),
      m_context(context),
      m_dispatcher(dispatcher),
      m_double(other ? static_cast<ZubPCDoubleDispatcher*>(&dispatcher) : nullptr),
      m_sample(!other && dispatcher.isASampleDispatcher() ? dynamic_cast<ZubPCSampleDispatcher*>(&dispatcher)
                                                          : nullptr),
      m_config(config),
      m_traversal(traversal),
      m_writing(writing),
      m_threads(std::max<uint32_t>(config.threadLimit, 1)),
      m_scheduler(impl.GetPageScheduler()),
      m_allotments(m_threads, kNeighbourBuffersPerThread) {
    Describe(m_this, impl, 0);
    m_this.queries = dispatcher.GetTraverserQueries();
    m_this.filters = m_this.selection.expression || m_this.queries;
    if (other) {
        Describe(m_other, *other, 1);
        m_other.queries = m_double->GetTraverserOtherQueries();
        m_other.filters = m_other.selection.expression || m_other.queries;
        const uint32_t own = 2 * (NeighbourCells(config.neighbours) + 1);
        const uint32_t theirs = 2 * NeighbourCells(doubleConfig ? doubleConfig->otherNeighbours : 0);
        MakePools(m_this, uint64_t{m_threads} * own, uint64_t{m_threads} * own);
        MakePools(m_other, uint64_t{m_threads} * theirs, uint64_t{m_threads} * theirs);
    } else {
        const uint64_t neighbours = config.neighbours ? uint64_t{m_threads} * kNeighbourBuffersPerThread : 0;
        MakePools(m_this, m_threads, neighbours);
    }
    // Filtered copies wait for the calling thread's write-back: a few clusters per thread at once.
    const bool filters = m_this.filters || m_other.filters;
    m_waveLimit = filters ? std::max<size_t>(size_t{m_threads} * 4, 16) : SIZE_MAX;
}

ZubPCDispatchRun::~ZubPCDispatchRun() {
    m_group.wait();
    m_order.Joined();
    for (std::unique_ptr<Task>& task : m_wave) GiveBack(*task);
}

// ---- passes ----

HRESULT ZubPCDispatchRun::Run() {
    ZubNodeCache* nodes = m_impl.GetNodeCache();
    HRESULT result = S_OK;
    uint32_t idlePasses = 0;
    for (;;) {
        m_dispatched = 0;
        m_progress = false;
        const HRESULT produced = Produce();
        if (FAILED(produced)) {
            // The tasks already spawned finish; their results come first.
            const HRESULT settled = Settle(false);
            result = FAILED(settled) ? settled : produced;
            break;
        }
        // The next loads are planned while the pass's tasks run, and carried out beside them as far
        // as they leave the tasks' pages alone; the planning reads nothing the tasks change.
        int32_t planned = 0;
        HRESULT stopped = PlanLoads(planned);
        bool stop = FAILED(stopped);
        if (!stop && planned == 0 && m_slices.empty()) {
            // Clusters still wait although nothing can be loaded for them.
            stop = true;
            stopped = m_context.GetRequeuedCount() > 0 ? ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES : S_OK;
        }
        if (!stop) {
            idlePasses = m_dispatched == 0 && !m_progress ? idlePasses + 1 : 0;
            if (idlePasses > kIdlePassLimit || (idlePasses > 0 && planned < 0 && m_slices.empty())) {
                stop = true;
                stopped = ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES;
            }
        }
        bool paused = false;
        HRESULT loaded = stop ? S_OK : LoadBesideTasks(paused);
        const HRESULT settled = Settle(true);
        if (FAILED(settled)) {
            // The round is completed (its tasks are done), so that neither the cache nor the
            // scheduler keeps loads planned for a pass that will not come.
            if (SUCCEEDED(loaded) && paused) Load();
            result = settled;
            break;
        }
        if (stop) {
            result = stopped;
            break;
        }
        // The loads that touch the pages of the pass's tasks, now that those are done.
        if (SUCCEEDED(loaded) && paused) loaded = Load();
        if (FAILED(loaded)) {
            result = loaded;
            break;
        }
        result = SliceFirst();
        if (FAILED(result)) break;
        m_context.NextPass(m_traversal);
    }
    if (nodes) nodes->ClearSlices();
    return result;
}

HRESULT ZubPCDispatchRun::Produce() {
    while (!m_context.IsFinished()) {
        const HRESULT produced = Step();
        m_context.Next();
        if (FAILED(produced)) return produced;
        if (m_wave.size() >= m_waveLimit) ZUB_RETURN_IF_FAILED(m_writing ? FinishWave() : SettleFront());
    }
    return S_OK;
}

HRESULT ZubPCDispatchRun::Settle(bool interruptible) {
    ZUB_RETURN_IF_FAILED(FinishWave());
    if (interruptible && !m_double && m_impl.GetOperatorsInterruption()) {
        m_impl.ToggleOperatorsInterrupted();
        return ZUBPCOPERATOR_E_ABORT;
    }
    return S_OK;
}

HRESULT ZubPCDispatchRun::PageOf(const Side& side, const ZubPointCloudNode& node, uint32_t& page) const {
    const int64_t found = side.cache->FindPage(node.GetFirstPoint());
    if (found < 0) return ZUBPCOPERATOR_E_INCOMPATIBLE_CACHE;
    page = static_cast<uint32_t>(found);
    return S_OK;
}

bool ZubPCDispatchRun::IsReady(const Side& side, uint32_t page) const {
    if (m_scheduler && m_scheduler->IsPageUnavailable(page, side.slot)) return false;
    if (side.cache->GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel) return false;
    return side.cache->GetPageData(page) != nullptr;
}

// A node is handed out only when all its records lie in its page's buffer.
bool ZubPCDispatchRun::LiesInPage(const Side& side, const ZubPointCloudNode& node, uint32_t page) const {
    const uint64_t first = side.cache->GetPageFirstPoint(page);
    return node.GetFirstPoint() >= first &&
           node.GetFirstPoint() + node.GetClusterPoints() <= first + side.cache->GetPagePointCount(page);
}

// The node's first record in its page; null while the page has no buffer.
char* ZubPCDispatchRun::RecordsOf(const Side& side, const ZubPointCloudNode& node, uint32_t page) const {
    char* data = side.cache->GetPageData(page);
    if (!data) return nullptr;
    return data + (node.GetFirstPoint() - side.cache->GetPageFirstPoint(page)) * side.recordSize;
}

HRESULT ZubPCDispatchRun::Step() {
    const ZubPCNodeCluster cluster = m_context.GetCurrentCluster();
    int loadable = 0;
    const HRESULT answer = m_context.IsLoadableCluster(loadable);
    if (!cluster.IsValid() || answer == E_FAIL) {
        const HRESULT hr = m_context.Expand(false);
        return FAILED(hr) ? hr : S_OK;
    }
    if (answer != S_OK) return FAILED(answer) ? answer : S_OK;

    const ZubPointCloudNode& main = cluster.MainNode();
    const bool hasMain = main.IsValid();
    const std::vector<ZubPointCloudNode> ownNodes = m_context.GetBatchNodes();
    const std::vector<ZubPointCloudNode>& otherNodes = cluster.GetOtherNodes();
    ZubPCCacheScheduler::PageSet ownPages, otherPages;
    bool ready = true;
    uint32_t mainPage = 0;
    if (hasMain) {
        ZUB_RETURN_IF_FAILED(PageOf(m_this, main, mainPage));
        if (!LiesInPage(m_this, main, mainPage)) return Oversized(cluster);
        ownPages.insert(mainPage);
        ready = IsReady(m_this, mainPage);
    }
    const auto addPages = [&](const Side& side, const std::vector<ZubPointCloudNode>& list,
                              ZubPCCacheScheduler::PageSet& pages) -> HRESULT {
        for (const ZubPointCloudNode& node : list) {
            if (!node.IsValid()) continue;
            uint32_t page = 0;
            ZUB_RETURN_IF_FAILED(PageOf(side, node, page));
            if (pages.insert(page).second && !IsReady(side, page)) ready = false;
        }
        return S_OK;
    };
    ZUB_RETURN_IF_FAILED(addPages(m_this, ownNodes, ownPages));
    if (m_double) ZUB_RETURN_IF_FAILED(addPages(m_other, otherNodes, otherPages));
    if (!ready) return Wait(cluster, ownPages, otherPages, main, loadable);

    auto task = std::make_unique<Task>();
    task->cluster = cluster;
    task->hasMain = hasMain;
    if (hasMain) task->own.push_back({main, RecordsOf(m_this, main, mainPage), mainPage, nullptr});
    AddEntries(m_this, ownNodes, task->own);
    if (m_double) AddEntries(m_other, otherNodes, task->other);
    const uint64_t grown = m_allotments.Fit(task->own.size() + task->other.size());
    if (grown && m_this.neighbourPool) m_this.neighbourPool->Grow(grown);
    if (m_sample && m_context.GetCurrentTile() < m_context.GetTiles().size()) {
        const double* rectangle = m_context.GetTiles()[m_context.GetCurrentTile()].rectangle;
        std::copy(rectangle, rectangle + 4, task->tile.begin());
    }
    Spawn(std::move(task));
    return S_OK;
}

// The valid nodes of the list that fit a page and are not in the batch yet, with their records.
void ZubPCDispatchRun::AddEntries(Side& side, const std::vector<ZubPointCloudNode>& nodes, std::vector<Entry>& into) {
    for (const ZubPointCloudNode& node : nodes) {
        if (!node.IsValid() || node.GetClusterPoints() > side.pointsPerPage) continue;
        const bool listed = std::any_of(into.begin(), into.end(),
                                        [&](const Entry& e) { return e.node.GetId() == node.GetId(); });
        uint32_t page = 0;
        if (listed || FAILED(PageOf(side, node, page)) || !LiesInPage(side, node, page)) continue;
        char* data = RecordsOf(side, node, page);
        if (data) into.push_back({node, data, page, nullptr});
    }
}

HRESULT ZubPCDispatchRun::Wait(const ZubPCNodeCluster& cluster, const ZubPCCacheScheduler::PageSet& own,
                               const ZubPCCacheScheduler::PageSet& other, const ZubPointCloudNode& main,
                               int loadable) {
    HRESULT answer = S_FALSE;
    if (m_scheduler) {
        answer = m_double ? m_scheduler->RequestPages(&own, &other) : m_scheduler->RequestPages(&own);
    } else if (main.IsValid() && !own.empty()) {
        m_this.cache->Touch(*own.begin(), loadable);
    }
    if (answer >= 0) {
        m_context.RequeueCluster();
        return S_OK;
    }
    if (HResultCode(answer) == kCannotHold) return Oversized(cluster);
    return answer;
}

// A cluster whose pages cannot be held at once: a leaf main node is sliced, an inner one expanded.
HRESULT ZubPCDispatchRun::Oversized(const ZubPCNodeCluster& cluster) {
    const ZubPointCloudNode& main = cluster.MainNode();
    if (!main.IsValid()) return ZUBPCCACHE_E_ABORT;
    if (main.HasChildren() && !main.IsSlice()) {
        const HRESULT hr = m_context.Expand(true);
        return FAILED(hr) ? hr : S_OK;
    }
    QueueSlice(cluster);
    return S_OK;
}

void ZubPCDispatchRun::QueueSlice(const ZubPCNodeCluster& cluster) {
    const int depth = cluster.MainNode().GetDepth();
    const auto shallower = std::find_if(m_slices.begin(), m_slices.end(), [depth](const ZubPCNodeCluster& waiting) {
        return waiting.MainNode().GetDepth() < depth;
    });
    m_slices.insert(shallower, cluster);
}

void ZubPCDispatchRun::Spawn(std::unique_ptr<Task> task) {
    Task* raw = task.get();
    task->result = ZUBPCOPERATOR_E_TASK_DEFAULT_RETURN;
    m_wave.push_back(std::move(task));
    ++m_dispatched;
    m_order.Start();
    m_group.run(m_order.Tasks([this, raw] {
        RunTask(*raw);
        {
            std::lock_guard lock(m_doneMutex);
            raw->done = true;
        }
        m_doneChanged.notify_all();
    }));
}

HRESULT ZubPCDispatchRun::FinishWave() {
    const tbb::task_group_status status = m_group.wait();
    m_order.Joined();
    HRESULT result = S_OK;
    if (status == tbb::not_complete) result = ZUBPCOPERATOR_E_TBB;
    if (status == tbb::canceled) result = ZUBPCOPERATOR_E_ABORT;
    // Interrupted tasks that never called the operator keep the default code: the pass answers
    // the interruption instead.
    const bool interrupted = !m_double && m_impl.GetOperatorsInterruption();
    for (std::unique_ptr<Task>& task : m_wave) SettleTask(*task, interrupted, result);
    m_wave.clear();
    return result;
}

// The result of one task, in dispatch order: records changed are written back and marked, up to
// the first failure; its buffers go back.
void ZubPCDispatchRun::SettleTask(Task& task, bool interrupted, HRESULT& result) {
    if (SUCCEEDED(result) && !(interrupted && task.result == ZUBPCOPERATOR_E_TASK_DEFAULT_RETURN)) {
        const HRESULT answer = task.result;
        if (answer == S_OK && !(m_double && !task.hasMain)) {
            if (m_writing) {
                WriteBack(task);
                MarkChanged(task);
            } else {
                result = ZUBPCOPERATOR_E_METADATA_ACCESSDENIED;
            }
        } else if (FAILED(answer)) {
            result = answer;
        }
    }
    GiveBack(task);
}

bool ZubPCDispatchRun::HasWorkers() const {
    return m_threads > 1 && tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

HRESULT ZubPCDispatchRun::SettleFront() {
    HRESULT result = S_OK;
    while (!m_wave.empty() && SUCCEEDED(result)) {
        Task& front = *m_wave.front();
        bool done = false;
        {
            std::unique_lock lock(m_doneMutex);
            if (!front.done && m_wave.size() < m_waveLimit) break;
            // Without a worker of the arena the front task runs only in the group's wait; a worker
            // that does not come soon is waited for the same way.
            if (HasWorkers()) done = m_doneChanged.wait_for(lock, kFrontWait, [&front] { return front.done; });
        }
        if (!done) return FinishWave();
        SettleTask(front, !m_double && m_impl.GetOperatorsInterruption(), result);
        m_wave.pop_front();
    }
    return result;
}

// ---- tasks ----

void ZubPCDispatchRun::RunTask(Task& task) {
    try {
        // An interrupted single dispatch starts no callback: the slot keeps its default code.
        if (!m_double && m_impl.GetOperatorsInterruption()) return;
        HRESULT hr = FilterEntries(m_this, task.own, task.hasMain);
        if (SUCCEEDED(hr) && m_double) hr = FilterEntries(m_other, task.other, false);
        if (FAILED(hr)) {
            task.result = hr;
        } else if (!m_double && task.hasMain && task.own.front().filtered &&
                   task.own.front().node.GetClusterPoints() == 0 && !m_dispatcher.DispatchEmptyMainNodes()) {
            task.result = S_FALSE;
        } else {
            task.result = CallOperator(task);
        }
    } catch (const std::bad_alloc&) {
        task.result = ZUBPCOPERATOR_E_OUTOFMEMORY;
    } catch (...) {
        task.result = ZUBPCOPERATOR_E_TBB;
    }
    // Only the copies written back by the calling thread stay held.
    if (task.result != S_OK || !m_writing) GiveBack(task);
    else ReleaseNeighbours(task);
}

HRESULT ZubPCDispatchRun::FilterEntries(Side& side, std::vector<Entry>& entries, bool firstIsMain) {
    if (!side.filters) return S_OK;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        ZubPCFilterBufferPool& pool = firstIsMain && i == 0 ? *side.mainPool : *side.neighbourPool;
        ZubPCFilterBuffer* buffer = pool.TakeOne();
        if (!buffer) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        entry.filtered = buffer;
        ZubPointCloudNode node = entry.node;
        const int32_t hr = side.impl->FilterNodePoints(side.selection, entry.records, node, side.queries,
                                                       buffer->records, buffer->mask, false);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) {
            entry.node = node;
        } else {
            pool.Give(buffer);  // nothing to filter: the node keeps its page records
            entry.filtered = nullptr;
        }
    }
    return S_OK;
}

HRESULT ZubPCDispatchRun::CallOperator(Task& task) {
    const auto batchOf = [](const std::vector<Entry>& entries) {
        ZubPCDispatcher::Batch batch;
        batch.reserve(entries.size());
        for (const Entry& e : entries)
            batch.emplace_back(e.filtered ? e.filtered->records.data() : e.records, e.node);
        return batch;
    };
    if (m_double && task.own.empty() && task.other.empty()) return ZUBPCOPERATOR_E_INVALID_TASK_PARAMETERS;
    HRESULT result = S_OK;
    // The callback runs isolated: while it waits for work of its own, this thread takes no other
    // cluster, whose callback could need the buffers this one holds or walk this cloud again.
    tbb::this_task_arena::isolate([&] {
        const ZubPCWalkMark mark(&m_impl);
        const ZubPCWalkMark otherMark(m_other.impl);
        if (m_double) {
            result = m_double->ClusterDispatch(task.cluster, batchOf(task.own), batchOf(task.other));
        } else if (m_sample) {
            result = m_sample->DispatchSample(batchOf(task.own), task.tile, task.selection);
        } else {
            result = m_dispatcher.ClusterDispatch(task.cluster, batchOf(task.own));
        }
    });
    return result;
}

// Neighbours are never written back (a sample dispatcher's are).
void ZubPCDispatchRun::ReleaseNeighbours(Task& task) {
    const size_t kept = m_sample ? task.own.size() : (task.hasMain ? 1 : 0);
    for (size_t i = kept; i < task.own.size(); ++i) {
        // Without queries there is no pool and no filtered copy to give back.
        if (task.own[i].filtered) m_this.neighbourPool->Give(task.own[i].filtered);
        task.own[i].filtered = nullptr;
    }
    for (Entry& e : task.other) {
        if (e.filtered) m_other.neighbourPool->Give(e.filtered);
        e.filtered = nullptr;
    }
}

void ZubPCDispatchRun::GiveBack(Task& task) {
    for (size_t i = 0; i < task.own.size(); ++i) {
        Entry& e = task.own[i];
        if (!e.filtered) continue;
        (task.hasMain && i == 0 ? m_this.mainPool : m_this.neighbourPool)->Give(e.filtered);
        e.filtered = nullptr;
    }
    for (Entry& e : task.other) {
        if (e.filtered) m_other.neighbourPool->Give(e.filtered);
        e.filtered = nullptr;
    }
}

// ---- write-back on the calling thread ----

// The kept records go back to their places in the page, in point order; a sample dispatcher's
// selection narrows them further and its positions are never written.
void ZubPCDispatchRun::WriteBack(Task& task) {
    const uint32_t size = m_this.recordSize;
    for (size_t i = 0; i < task.own.size(); ++i) {
        if (!m_sample && i > 0) break;
        Entry& e = task.own[i];
        if (!e.filtered) continue;
        const std::vector<bool>& mask = e.filtered->mask;
        const std::vector<bool>* chosen =
            m_sample && i < task.selection.size() && task.selection[i].size() == e.node.GetClusterPoints()
                ? &task.selection[i]
                : nullptr;
        const char* kept = e.filtered->records.data();
        uint64_t k = 0;
        for (size_t p = 0; p < mask.size(); ++p) {
            if (!mask[p]) continue;
            const char* from = kept + k * size;
            char* to = e.records + p * size;
            const bool write = !chosen || (*chosen)[k];
            ++k;
            if (!write) continue;
            if (!m_sample || m_this.positionSize == 0) {
                std::memcpy(to, from, size);
                continue;
            }
            const uint32_t end = m_this.positionOffset + m_this.positionSize;
            std::memcpy(to, from, m_this.positionOffset);
            std::memcpy(to + end, from + end, size - end);
        }
    }
}

void ZubPCDispatchRun::MarkChanged(Task& task) {
    if (task.own.empty() || !task.hasMain) return;
    const size_t count = m_sample ? task.own.size() : 1;
    for (size_t i = 0; i < count; ++i) {
        const Entry& e = task.own[i];
        m_this.cache->MarkDirty(e.page);
        if (!m_double) {
            m_impl.DirtyNode(e.node);
            continue;
        }
        // A double dispatch leaves this cloud's LOD cache alone.
        std::lock_guard lock(m_impl.m_nodeSetMutex);
        m_impl.m_dirtyNodes.insert(e.node.GetZubId());
    }
}

// ---- between passes ----

HRESULT ZubPCDispatchRun::PlanLoads(int32_t& planned) {
    if (!m_slices.empty()) {
        const ZubPointCloudNode& main = m_slices.front().MainNode();
        uint32_t page = 0;
        if (SUCCEEDED(PageOf(m_this, main, page)) && !IsReady(m_this, page)) {
            if (m_scheduler) {
                const ZubPCCacheScheduler::PageSet one{page};
                const HRESULT hr = m_double ? m_scheduler->RequestPages(&one, nullptr) : m_scheduler->RequestPages(&one);
                if (FAILED(hr)) return hr;
            } else {
                m_this.cache->Touch(page, 1);
            }
        }
    }
    planned = m_scheduler ? m_scheduler->Plan(false) : static_cast<int32_t>(m_this.cache->Schedule());
    return S_OK;
}

HRESULT ZubPCDispatchRun::Load() {
    const HRESULT hr = m_scheduler ? m_scheduler->LoadRound() : m_this.cache->LoadAll();
    return FAILED(hr) ? hr : S_OK;
}

// The loads of the round in their order, up to the first one that would read into or take the
// buffer of a page that a task not yet settled was given: its records may be in use, or changed
// and not yet marked. The pages of the other loads are none of theirs.
HRESULT ZubPCDispatchRun::LoadBesideTasks(bool& paused) {
    std::vector<uint8_t> held[2];
    const Side* sides[2] = {&m_this, &m_other};
    for (int s = 0; s < 2; ++s)
        if (sides[s]->cache) held[s].assign(sides[s]->cache->GetPageCount(), 0);
    const auto hold = [](std::vector<uint8_t>& pages, const std::vector<Entry>& entries) {
        for (const Entry& e : entries)
            if (e.page < pages.size()) pages[e.page] = 1;
    };
    for (const std::unique_ptr<Task>& task : m_wave) {
        hold(held[0], task->own);
        hold(held[1], task->other);
    }
    const auto mayLoad = [&](uint32_t slot, uint32_t page) {
        return slot < 2 && page < held[slot].size() && !held[slot][page];
    };
    const HRESULT hr =
        m_scheduler ? m_scheduler->LoadRound(mayLoad, paused)
                    : m_this.cache->LoadWhile([&](uint32_t target, uint32_t victim) {
                          return mayLoad(0, target) && mayLoad(0, victim);
                      }, paused);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZubPCDispatchRun::SliceFirst() {
    if (m_slices.empty()) return S_OK;
    ZubNodeCache* nodes = m_impl.GetNodeCache();
    if (!nodes) return ZUBPCOPERATOR_E_NO_NODE_CACHE;
    ZubPCNodeCluster& waiting = m_slices.front();
    if (!waiting.MainNode().IsSlice()) {
        const ZubPointCloudNode slice = nodes->GetSliceNode(waiting.MainNode().GetId(), true);
        if (!slice.IsValid()) return ZUBPCOPERATOR_E_INVALID_NODE;
        // The slice takes the node's place with the cluster's lists.
        ZubPCNodeCluster sliced(slice);
        sliced.GetOwnNodes() = waiting.GetOwnNodes();
        sliced.GetOtherNodes() = waiting.GetOtherNodes();
        sliced.SetExtendedData(waiting.GetExtendedData());
        waiting = std::move(sliced);
    }
    const ZubPointCloudNode slice = waiting.MainNode();
    uint32_t page = 0;
    ZUB_RETURN_IF_FAILED(PageOf(m_this, slice, page));
    if (!IsReady(m_this, page)) return S_OK;  // it waits for the next loading
    // A split reads every record of the slice and its positions: both must be in the page.
    if (!LiesInPage(m_this, slice, page) || m_this.positionSize == 0) return ZUBPCOPERATOR_E_INVALID_NODE;
    const char* data = RecordsOf(m_this, slice, page);
    ZUB_RETURN_IF_FAILED(nodes->SplitSlice(slice.GetId(), data, m_this.recordSize, m_this.positionOffset));
    const ZubPCNodeCluster cluster = waiting;
    m_slices.pop_front();
    m_progress = true;
    return m_context.ExpandSlice(cluster);
}
