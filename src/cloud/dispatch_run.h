#pragma once
// The worker of one dispatch or double dispatch, run inside the call's task arena on the calling
// thread. It takes the clusters the traversal context produces pass after pass, makes sure their
// pages are in memory (asking the page cache or the page scheduler for the others), and hands each
// ready cluster to a task: filter by the queries, the operator's callback, and the copy of the
// filtered records kept for the write-back. The loads for the next pass are planned when a pass has
// handed out its clusters and are carried out while its tasks run, in their planned order, up to the
// first load that would touch a page a task of the pass was given; that one and the rest wait for
// the tasks to end. So the pages a pass hands out stay in place until its tasks are done, and the
// loads, their order and the passes are those of loading strictly between passes.
//
// Write-back and dirty marking run on the calling thread after the tasks of a wave are finished,
// in dispatch order up to the first failure: only callbacks that answered 0 (records changed)
// have their filtered copies written back. Waves bound the filtered copies alive at once.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <tbb/task_group.h>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatch_buffers.h"
#include "cloud/dispatcher.h"
#include "cloud/page_scheduler.h"
#include "cloud/traversal_config.h"
#include "host/task_order.h"

class ZubPCDoubleDispatcher;
class ZubPCOctreeCache;
class ZubPCTraversalContext;

class ZubPCDispatchRun {
public:
    // Buffers per thread of a single dispatch's neighbour pool (2 x the 26 cells around a node).
    static constexpr uint32_t kNeighbourBuffersPerThread = 52;
    // Passes in a row that hand out nothing while clusters wait for loads that never bring them in.
    static constexpr uint32_t kIdlePassLimit = 8;

    // One cloud of the dispatch: its cache, its selection, its queries and its pools.
    struct Side {
        ZubPCAcceleratorImpl* impl = nullptr;
        ZubPCOctreeCache* cache = nullptr;
        uint32_t slot = 0;
        ZubPCAcceleratorImpl::Selection selection;
        const ZubPCBooleanAST* queries = nullptr;  // the operator's own queries for this side
        bool filters = false;                      // a query applies to this side
        uint32_t recordSize = 0;
        uint32_t pointsPerPage = 0;
        uint32_t positionOffset = 0;
        uint32_t positionSize = 0;  // 0 when the layout has no positions
        std::unique_ptr<ZubPCFilterBufferPool> mainPool;
        std::unique_ptr<ZubPCFilterBufferPool> neighbourPool;
    };

    // `config` carries the thread count used; `other` is null for a single dispatch.
    ZubPCDispatchRun(ZubPCAcceleratorImpl& impl, ZubPCTraversalContext& context, ZubPCDispatcher& dispatcher,
                     const zubpc::DispatcherConfig& config, const zubpc::TraversalConfig& traversal, bool writing,
                     ZubPCAcceleratorImpl* other = nullptr, const zubpc::DoubleDispatcherConfig* doubleConfig = nullptr);
    ZubPCDispatchRun(const ZubPCDispatchRun&) = delete;
    ZubPCDispatchRun& operator=(const ZubPCDispatchRun&) = delete;
    ~ZubPCDispatchRun();

    // Runs the worker in a task arena of the configuration's thread count, one slot reserved for
    // the calling thread.
    HRESULT RunInArena();

    // ---- the setup both dispatches share ----
    // The walk's configuration: the engine's defaults with the three fields the client sets.
    static zubpc::TraversalConfig TraversalConfigOf(const zubpc::DispatcherConfig& config);
    // The smallest of the hardware concurrency, the limit and the loadable nodes, at least 1.
    static uint32_t ThreadCount(uint32_t limit, uint64_t loadable);
    static uint64_t CountLoadable(ZubPCAcceleratorImpl& impl);
    // Completes one side's requested list with what the side's expressions read, under the LOD
    // cache's hold of the calling cloud `impl`, and hands it to `store`: 0 when the side's cache
    // layout can stay, 1 when it must be rebuilt, a failure otherwise.
    static int32_t SelectMetadata(ZubPCAcceleratorImpl& impl, ZubPCAcceleratorImpl& side,
                                  const ZubPCTraverser::RequestedData& requested,
                                  const ZubPCBooleanAST* cloudExpression, const ZubPCBooleanAST* queries,
                                  const zubpc::TraversalConfig& traversal,
                                  const std::function<void(const ZubPCTraverser::RequestedData&)>& store);
    // Keeps the cache's layout when it holds the requested metadata with the walk's options (`fits`),
    // otherwise rebuilds it in request order (sizes checked for every name first) and reconfigures
    // the cache; `initialize` runs after a rebuild. A failing rebuild leaves the layout empty.
    static HRESULT PrepareLayout(ZubPCAcceleratorImpl& impl, const ZubPCTraverser::RequestedData& requested,
                                 const zubpc::TraversalConfig& config, bool fits,
                                 const std::function<void()>& initialize);

private:
    HRESULT Run();

    // One node handed to a task: where its records lie in its page, and its filtered copy.
    struct Entry {
        ZubPointCloudNode node;  // with the kept count once filtered
        char* records = nullptr;  // in the page
        uint32_t page = 0;
        ZubPCFilterBuffer* filtered = nullptr;  // held for the write-back, else null
    };
    struct Task {
        ZubPCNodeCluster cluster;
        std::vector<Entry> own;  // the main node first when the cluster has one
        std::vector<Entry> other;
        bool hasMain = false;
        ZubPCSampleDispatcher::Tile tile{};
        ZubPCSampleDispatcher::Selection selection;
        HRESULT result = 0;
        bool done = false;  // under m_doneMutex
    };

    // Hands out the clusters of one pass; the tasks keep running after it.
    HRESULT Produce();
    HRESULT Step();
    HRESULT PageOf(const Side& side, const ZubPointCloudNode& node, uint32_t& page) const;
    bool IsReady(const Side& side, uint32_t page) const;
    char* RecordsOf(const Side& side, const ZubPointCloudNode& node, uint32_t page) const;
    bool LiesInPage(const Side& side, const ZubPointCloudNode& node, uint32_t page) const;
    HRESULT Wait(const ZubPCNodeCluster& cluster, const ZubPCCacheScheduler::PageSet& own,
                 const ZubPCCacheScheduler::PageSet& other, const ZubPointCloudNode& main, int loadable);
    HRESULT Oversized(const ZubPCNodeCluster& cluster);
    void QueueSlice(const ZubPCNodeCluster& cluster);
    void AddEntries(Side& side, const std::vector<ZubPointCloudNode>& nodes, std::vector<Entry>& into);
    void Spawn(std::unique_ptr<Task> task);
    HRESULT FinishWave();
    // A call that writes nothing: settles the finished tasks at the front of the wave in dispatch
    // order, waiting for the front one only while the wave is at its limit, so that the other tasks
    // keep running meanwhile.
    HRESULT SettleFront();
    void SettleTask(Task& task, bool interrupted, HRESULT& result);
    bool HasWorkers() const;
    static constexpr std::chrono::milliseconds kFrontWait{50};
    // The end of a pass: its tasks settled, then the client's interruption of a single dispatch.
    HRESULT Settle(bool interruptible);

    // On the workers.
    void RunTask(Task& task);
    HRESULT FilterEntries(Side& side, std::vector<Entry>& entries, bool firstIsMain);
    HRESULT CallOperator(Task& task);
    void ReleaseNeighbours(Task& task);

    // On the calling thread, after a wave.
    void WriteBack(Task& task);
    void MarkChanged(Task& task);
    void GiveBack(Task& task);

    HRESULT SliceFirst();
    HRESULT PlanLoads(int32_t& planned);
    HRESULT Load();
    HRESULT LoadBesideTasks(bool& paused);

    ZubPCAcceleratorImpl& m_impl;
    ZubPCTraversalContext& m_context;
    ZubPCDispatcher& m_dispatcher;
    ZubPCDoubleDispatcher* m_double;
    ZubPCSampleDispatcher* m_sample;
    const zubpc::DispatcherConfig& m_config;
    const zubpc::TraversalConfig& m_traversal;
    const bool m_writing;
    const uint32_t m_threads;
    ZubPCCacheScheduler* m_scheduler;
    Side m_this;
    Side m_other;
    ZubPCNeighbourAllotments m_allotments;

    tbb::task_group m_group;
    zub::TaskOrder m_order;  // the hand-over of each task and the wave's join
    std::deque<std::unique_ptr<Task>> m_wave;  // spawned and not yet settled, in dispatch order
    size_t m_waveLimit;
    std::mutex m_doneMutex;  // the tasks' done flags
    std::condition_variable m_doneChanged;
    std::deque<ZubPCNodeCluster> m_slices;  // deepest main node first, in arrival order
    uint64_t m_dispatched = 0;  // clusters handed out in this pass
    bool m_progress = false;    // a slice was split in this pass
};
