// The updater's phases: the pruning of scan types 2 and 3, and the merge of the new scan as a new
// iteration (overlay, merge dispatch, refit, slicing, point and node-record appends).
#include <algorithm>

#include "cloud/accelerator_impl.h"
#include "cloud/metadata_mapping.h"
#include "cloud/node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/accelerator_container.h"
#include "core/metadata_info.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "update/color_pruner.h"
#include "update/duplicate_pruner.h"
#include "update/interleaved_writer.h"
#include "update/merge_dispatcher.h"
#include "update/updater.h"

// As a member it may take the addresses of the private phase templates, which code outside the
// class cannot name.
ZubPCUpdater::Phases ZubPCUpdater::DefaultPhases() {
    Phases phases;
    phases.pruneFloat = &Prune<float>;
    phases.pruneDouble = &Prune<double>;
    phases.mergeFloat = &Merge<float>;
    phases.mergeDouble = &Merge<double>;
    return phases;
}

// Prunes by colour first and looks for duplicates only if that did not fail. A success code of the
// first pass is dropped; the caller gets the result of the second.
template <typename T>
HRESULT ZubPCUpdater::Prune(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan) {
    const zubpc::UpdateConfig& config = iteration.GetUpdateConfig();
    const zubpc::UpdateInput& input = iteration.GetUpdateInput();
    HRESULT hr;
    {
        // The inner scope destroys the colour pruner before the duplicate pruner is built, so the
        // two never hold their working state together.
        ZubPCUpdColorPruner<T> colours(config, input, updater.GetObserver(), ZubPCUpdColorPruner<T>::kStep);
        hr = colours.Run(updater.GetCloud(), newScan);
    }
    if (FAILED(hr)) return hr;
    ZubPCUpdDuplicatePruner<T> duplicates(config, input, updater.GetObserver(), ZubPCUpdDuplicatePruner<T>::kStep);
    return duplicates.Run(updater.GetCloud(), newScan);
}

// Static, so that its address fits the plain function pointers of the phase table; the work needs
// the updater's members and is done in MergeAs.
template <typename T>
HRESULT ZubPCUpdater::Merge(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                            uint64_t& total, ZubPCAcceleratorContainer& accelerator) {
    // The run that calls the phase releases the overlay and the read-back streams on every path.
    return updater.MergeAs<T>(iteration, newScan, total, accelerator);
}

namespace {

// The observer is optional; without one the stages run unreported.
void Begin(ZubPCUpdaterObserver* observer, uint64_t total, unsigned step) {
    if (observer) observer->Begin(total, step);
}

void End(ZubPCUpdaterObserver* observer) {
    if (observer) observer->End(HRESULT{0});
}

// Unless nothing changed, a version appends node records; it appends points only with new nodes.
// A version that only removes points appends records and no point.
bool Consistent(uint64_t treeNodes, uint64_t next, uint64_t nodesBefore, uint64_t total, uint64_t pointsBefore) {
    // With 100 nodes and 5000 points before, 103 nodes and 5000 points pass as a pure removal,
    // while 100 nodes and 5200 points fail because no new node could hold the added points.
    // Unchanged counts pass, and the caller then answers S_FALSE.
    if (treeNodes == 0 || next < nodesBefore || total < pointsBefore) return false;
    return total == pointsBefore || next != nodesBefore;
}

}  // namespace

// Dispatches the new points into temporary streams, refits the overlay, then slices it, which
// appends points and hands out node ids. The node records are collected after that because they
// carry those ids and point ranges. The iteration's payload and the cloud's header are set last,
// once the records are appended.
template <typename T>
HRESULT ZubPCUpdater::MergeAs(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan, uint64_t& total,
                              ZubPCAcceleratorContainer& accelerator) {
    // The node caches and Morton functors come from the accelerator implementation, so both clouds
    // must be of that kind.
    auto* existing = dynamic_cast<ZubPCAcceleratorImpl*>(&m_cloud);
    auto* scan = dynamic_cast<ZubPCAcceleratorImpl*>(&newScan);
    if (!existing || !scan) return ZUBPCUPDATER_E_NO_NODE_CACHE;
    // The same frame of the new scan in two precisions: `functor` works in the coordinate type of
    // the points, `frame` in the double precision the overlay needs.
    Functor<T> functor;
    morton::MortonFunctorWithSeed<uint64_t, double> frame;
    ZUB_RETURN_IF_FAILED(scan->GetMortonFunctor(functor));
    ZUB_RETURN_IF_FAILED(scan->GetMortonFunctor(frame));

    const ZubPointCloudSettings& settings = m_cloud.GetSettings();
    const uint32_t leafLimit = settings.GetMaxBuilderLeafPoints();
    const uint64_t capacity =
        ZubPCUpdInterleavedWriters::CapacityFor(leafLimit, settings.GetMaxBuilderBytes(), m_recordStride);
    // The read-back uses the same batch size as the writers' buffers.
    m_batchRecords = capacity;
    ZubPCUpdInterleavedWriters writers(m_repository, capacity, m_recordStride);
    // Declared after `writers`, so it is destroyed before them and can still use them on every
    // return path.
    struct StreamRemoval {
        ZubPCUpdater& updater;
        ZubPCUpdInterleavedWriters& writers;
        // The read-back streams are closed before the files they read are removed.
        ~StreamRemoval() {
            updater.CloseInterleavedStreams();
            writers.DestroyWriters();
            writers.RemoveStreams();
        }
    } removal{*this, writers};

    uint64_t existingSeed = 0, scanSeed = 0;
    int existingLevel = 0, scanLevel = 0;
    m_cloud.GetSeedPlacement(existingSeed, existingLevel);
    newScan.GetSeedPlacement(scanSeed, scanLevel);
    ZUB_RETURN_IF_FAILED(m_overlay.Create(existing->GetNodeCache(), existingSeed, existingLevel, scan->GetNodeCache(),
                                          scanSeed, scanLevel, frame));

    ZubPCMetaDataMapping mapping;
    // A mapping without any entry leaves no column to carry over from the new scan.
    if (mapping.Build(m_layout, &newScan.GetMetaDataInfo()) == 0) return ZUBPCUPDATER_E_INVALID_METADATA_MAPPING;

    std::vector<ZubPCUpdOverlayNode*> written;
    {
        Begin(m_observer, m_cloud.GetPointCount(), ZubPCBuilderObserver::kMergeDispatch);
        ZubPCUpdMergeDispatcher<T> dispatcher(iteration.GetUpdateConfig());
        const zubpc::upd::MergeLayout layout{m_recordStride, m_positionOffset, m_colorOffset,
                                             m_layout->GetMetaDataSize("DEF_COLOR")};
        ZUB_RETURN_IF_FAILED(dispatcher.Run(m_cloud, functor, layout, m_overlay, newScan, writers, written, mapping,
                                            m_observer));
        End(m_observer);
    }
    writers.DestroyWriters();  // every buffer reaches its stream before it is read back

    Begin(m_observer, written.size(), ZubPCBuilderObserver::kOverlayRefit);
    // The refit takes the nodes in Morton order, not in the order the dispatcher listed them.
    std::sort(written.begin(), written.end(),
              [](const ZubPCUpdOverlayNode* a, const ZubPCUpdOverlayNode* b) { return a->Code < b->Code; });
    uint64_t rewritten = 0;
    m_overlay.SetObserver(m_observer);
    const HRESULT refit = m_overlay.Refit(written, rewritten);
    // Detached before the result is looked at, so the overlay keeps no observer after a failure
    // either.
    m_overlay.SetObserver(nullptr);
    End(m_observer);
    // Stricter than a failure test: a success code other than S_OK also ends the merge and is
    // passed on.
    if (refit != S_OK) return refit;

    Begin(m_observer, rewritten, ZubPCBuilderObserver::kWritePoints);
    if (!OpenInterleavedStreams() || !OpenSourceContainers(0)) return ZUBPCUPDATER_E_INVALID_METADATA;
    ZubPCUpdOverlayNode* root = m_overlay.GetRoot();
    // A version left without any point is refused: it would have no tree.
    if (!root || root->PointCount == 0) return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    // New ids are record indices of the accelerator container, which also holds the records of
    // every iteration not shown.
    const uint64_t nodesBefore = m_cloud.GetAllUpdateIterationNodeCount();
    const uint64_t pointsBefore = m_cloud.GetAllUpdateIterationPointCount();
    // If the two counts differed, ids counted on from `nodesBefore` would name the wrong records
    // in the container.
    if (nodesBefore != accelerator.GetNodeCount()) return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    // With 100 records present, the first new node takes id 100, the index its record gets when
    // appended.
    uint64_t next = nodesBefore, treeNodes = 0;
    ZUB_RETURN_IF_FAILED(SliceTree(*root, functor, next, total, leafLimit, treeNodes));
    End(m_observer);

    if (!Consistent(treeNodes, next, nodesBefore, total, pointsBefore))
        return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    const uint64_t newNodes = next - nodesBefore;
    // The check above has already established that no point was added in this case. The
    // iteration's payload and the header stay as they were.
    if (newNodes == 0) return S_FALSE;

    Begin(m_observer, newNodes, ZubPCBuilderObserver::kWriteNodeRecords);
    const uint64_t recordSize = accelerator.GetNodeSize();
    // ToRecord writes a fixed size, so a container with another record size would be read at
    // shifted offsets.
    if (recordSize != ZubPCUpdOverlayNode::kRecordSize) return ZUBPCUPDATER_E_INVALID_ACCEL_CONT;
    // Byte range of the appended records: with 100 records before and 3 new ones, it runs from
    // 16000 to 16480, the end being exclusive.
    const uint64_t before = recordSize * accelerator.GetNodeCount();
    std::vector<uint8_t> records;
    m_overlay.SetObserver(m_observer);
    const uint64_t collected = m_overlay.CollectRecords(*root, records);
    m_overlay.SetObserver(nullptr);
    // Each id handed out by the slicing needs exactly one record. One missing or surplus record
    // would shift the later ones away from the index that their parents and children refer to.
    if (collected == 0 || records.size() != collected * recordSize || collected != newNodes)
        return ZUBPCUPDATER_E_UPDATE_RESULT_INCONSISTENCY;
    ZUB_RETURN_IF_FAILED(accelerator.Append(records.data(), collected));
    const uint64_t after = recordSize * accelerator.GetNodeCount();

    ZubPCUpdItrAcceleratorPayload payload;
    payload.firstByte = before;
    payload.endByte = after;
    payload.nodeCount = static_cast<uint32_t>(treeNodes);
    payload.appendedNodes = static_cast<uint32_t>(newNodes);
    // Zero for a version that only removes points.
    payload.addedPoints = total - pointsBefore;
    iteration.SetAcceleratorPayload(payload);
    const uint32_t* seed = functor.GetSeed();
    // The overlay's codes are in the new scan's frame, so the iteration is given that frame's
    // seed, packed from three axis values into one Morton code, and its depth.
    iteration.SetSeedPlacement(morton::Encode(seed[0], seed[1], seed[2]), static_cast<int>(functor.GetDepth()));
    End(m_observer);

    // Changed only after the append succeeded, so an earlier return leaves the header's counts
    // alone. The chunk size is read now because the append has enlarged the container.
    m_cloud.GetIndexHeader().pointCount = total;
    m_cloud.GetIndexHeader().acceleratorChunkSize = accelerator.GetChunkSize();
    return S_OK;
}

// The template bodies are in this file, so both coordinate types are instantiated here.
template HRESULT ZubPCUpdater::Prune<float>(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl&);
template HRESULT ZubPCUpdater::Prune<double>(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl&);
template HRESULT ZubPCUpdater::Merge<float>(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl&, uint64_t&,
                                            ZubPCAcceleratorContainer&);
template HRESULT ZubPCUpdater::Merge<double>(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl&, uint64_t&,
                                             ZubPCAcceleratorContainer&);
