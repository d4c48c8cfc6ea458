// The build driver: the phases of a whole out-of-core build, run on the importing thread when the
// last input buffer of a new cloud is released.
#include <memory>
#include <string>

#include "builder/build_sizing.h"
#include "builder/lod_node_cache.h"
#include "builder/node_cache_seam.h"
#include "builder/octree_builder.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/observers.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/update_iteration_cache.h"
#include "core/update_iteration_container.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "host/record.h"

using namespace zubpc::builder;

namespace {

void RemoveSortedChunks(ZubPCIDataRepository& repository, uint32_t chunkCount) {
    for (uint32_t n = 0; n < chunkCount; ++n)
        repository.RemoveTemporaryStream(JexUnicodeString(std::string(kSortedChunkPrefix) + std::to_string(n)));
}

// Tells the observer, as the subdivision's message, how many records the cloud lacks and why.
void ReportLeftOut(ZubPCBuilderObserver* observer, uint64_t nonFinite, uint64_t beyondLeafLimit) {
    if (!observer || (nonFinite == 0 && beyondLeafLimit == 0)) return;
    observer->SetMessage(ZubPCBuilderObserver::kSubdivide,
                         JexUnicodeString("Left out: " + std::to_string(nonFinite) +
                                          " points whose position is not finite, " + std::to_string(beyondLeafLimit) +
                                          " points beyond the leaf limit in cells of the finest depth"));
}

// Begin/End of one observed phase; End reports the phase's result.
class Phase {
public:
    Phase(ZubPCBuilderObserver* observer, uint64_t total, ZubPCBuilderObserver::Step step) : m_observer(observer) {
        if (m_observer) m_observer->Begin(total, step);
    }
    HRESULT End(HRESULT hr) {
        if (m_observer) m_observer->End(hr);
        return hr;
    }

private:
    ZubPCBuilderObserver* m_observer;
};

}  // namespace

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::CheckCancel() const {
    if (!m_observer) return S_OK;
    JexRecord* main = JexRecord::GetMain();
    if (main && main->IsReplay()) return S_OK;  // a replayed recording is never cancelled
    return m_observer->GetInterruption() ? ZUBPCBUILDER_E_ABORT : S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::Build(ZubPCBuilderCloudSeam* cloud, ZubPCBuilderObserver* observer) {
    if (m_pointCount == 0) return ZUBPCBUILDER_E_NOPOINT;
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    ZUB_RETURN_IF_FAILED(BeginWriting());
    const ZubPointCloudSettings& settings = cloud->GetBuildSettings();
    ZubPCBuildParameters parameters;
    parameters.observer = observer;
    parameters.maxLeafPoints = settings.GetMaxBuilderLeafPoints();
    parameters.transformOrigin = settings.GetBuilderTransformOrigin();
    ZUB_RETURN_IF_FAILED(PrepareBuild(parameters));
    ZUB_RETURN_IF_FAILED(RefitMorton());
    ZubPCBuildSizing sizing;
    ZUB_RETURN_IF_FAILED(ComputeBuildSizing(m_recordSize, m_pointCount, settings.GetMaxBuilderBytes(),
                                            JexThreads::GetProcessorsNumber(), sizing));
    ZUB_RETURN_IF_FAILED(SortChunks(sizing.chunkCount, sizing.pointsPerChunk, sizing.lastChunkPoints, sizing.threads));
    if (HRESULT hr = CheckCancel(); FAILED(hr)) {
        RemoveSortedChunks(*m_repository, sizing.chunkCount);
        return hr;
    }
    ZUB_RETURN_IF_FAILED(MergePhase(sizing));
    ZUB_RETURN_IF_FAILED(CheckCancel());
    if (settings.GetRemoveDuplicates()) ZUB_RETURN_IF_FAILED(DuplicatePhase(sizing));
    {
        Phase phase(m_observer, m_pointCount, ZubPCBuilderObserver::kSubdivide);
        const HRESULT hr = BuildNodes(sizing.budget);
        ReleaseSubdivisionStreams();
        if (SUCCEEDED(hr)) ReportLeftOut(m_observer, m_droppedNonFinite, m_dropped);
        ZUB_RETURN_IF_FAILED(phase.End(hr));
    }
    ZUB_RETURN_IF_FAILED(CheckCancel());
    {
        Phase phase(m_observer, m_pointCount, ZubPCBuilderObserver::kMetaDataStreams);
        const HRESULT hr = WriteMetaDataColumns(sizing.budget);
        m_repository->RemoveTemporaryStream(JexUnicodeString(kSorted));
        ZUB_RETURN_IF_FAILED(phase.End(hr));
    }
    ZUB_RETURN_IF_FAILED(CheckCancel());
    ZUB_RETURN_IF_FAILED(IterationAndAcceleratorPhases(*cloud));
    ZUB_RETURN_IF_FAILED(cloud->ShowIteration(0));
    // Saving the index publishes the streams that the guard staged (core/overwrite_guard.h).
    ZUB_RETURN_IF_FAILED(cloud->GetBuildContent().SaveHeader(nullptr));
    ZUB_RETURN_IF_FAILED(CheckCancel());
    ZUB_RETURN_IF_FAILED(ComputePointSize(cloud));
    ZUB_RETURN_IF_FAILED(CheckCancel());
    if (m_observer) {
        m_observer->Begin(1, ZubPCBuilderObserver::kPublish);
        m_observer->Update(1);
        m_observer->End(0);
    }
    // Records left out, at the intake or by the subdivision, make the success one with information.
    return m_dropped || m_droppedNonFinite ? S_FALSE : S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MergePhase(const ZubPCBuildSizing& sizing) {
    Phase phase(m_observer, uint64_t{m_recordSize} * m_pointCount, ZubPCBuilderObserver::kMergeSorted);
    const HRESULT hr = MergeChunks(sizing.budget, sizing.chunkCount, sizing.lastChunkPoints, sizing.pointsPerChunk);
    RemoveSortedChunks(*m_repository, sizing.chunkCount);  // whatever the merge answered
    return phase.End(hr);
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::DuplicatePhase(const ZubPCBuildSizing& sizing) {
    uint64_t kept = 0;
    HRESULT hr = RemoveDuplicatePoints(sizing.pointsPerChunk, kept);  // announces step 3 itself
    if (SUCCEEDED(hr) && !m_inMemoryBuild) hr = m_repository->RemoveTemporaryStream(JexUnicodeString(kSorted));
    if (SUCCEEDED(hr) && !m_inMemoryBuild)
        hr = m_repository->RenameTemporaryStream(JexUnicodeString(kSortedTmp), JexUnicodeString(kSorted));
    if (SUCCEEDED(hr)) m_pointCount = kept;
    if (m_observer) m_observer->End(hr);
    return hr;
}

// The first update iteration, the accelerator table, the publication of the results and the levels
// of detail; the builder owns the new iteration container until the cloud takes it.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::IterationAndAcceleratorPhases(ZubPCBuilderCloudSeam& cloud) {
    ZubContentManager& content = cloud.GetBuildContent();
    if (content.GetUpdateIterationContainer()) return ZUBPCBUILDER_E_NO_ITER_CONTAINER;
    auto container = std::make_unique<ZubPCUpdateIterationContainer>(m_repository);
    ZubPCUpdateIterationContainerChunkHeader header;
    header.version = 5;
    header.iterationCount = 0;
    header.lodVersion = 5;
    container->Load(header, ZubPCUpdateIterationContainer::DEF_NAME_V5);
    ZubPCUpdateIterationCache& cache = cloud.GetBuildIterations();
    auto discard = [&](HRESULT hr) {
        cache.DiscardNewIteration();
        cache.DetachContainer();
        return hr;
    };
    HRESULT hr = cache.AttachContainer(*container);
    if (SUCCEEDED(hr)) hr = cache.Initialize(content, cloud.IsUpdateAuxiliary());
    if (FAILED(hr)) return discard(hr);
    ZubPCUpdateIteration* record = cache.StartNewIteration(5);
    if (!record) return discard(ZUBPCBUILDER_E_INVALID_ITERATION);
    record->SetVersion(ZubPCUpdateIteration::EXPECTED_VERSION);
    record->SetTimePoint(0);
    record->SetSeedPlacement(0, -1);
    cloud.SetSeedPlacement(0, -1);
    {
        Phase phase(m_observer, 8, ZubPCBuilderObserver::kAcceleratorTable);
        hr = WriteAccelerator(&cloud, record, cloud.GetMomentAccumulator());
        m_repository->RemoveTemporaryStream(JexUnicodeString(kOctreeNodes));
        if (FAILED(phase.End(hr))) return discard(hr);
    }
    hr = CheckCancel();
    if (SUCCEEDED(hr)) {
        PublishResults(&cloud);  // cannot fail
        BuildLOD(&cloud);  // a failed level-of-detail build does not fail the build
        hr = CheckCancel();
    }
    if (FAILED(hr)) return discard(hr);
    hr = cache.CommitNewIteration();
    if (FAILED(hr)) return discard(hr);
    hr = content.AddUpdateIterationContainer(std::move(container));  // the cloud owns it from here
    if (FAILED(hr)) return discard(hr);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::PublishResults(ZubPCBuilderCloudSeam* cloud) {
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    const double lo[3] = {m_gridMin[0], m_gridMin[1], m_gridMin[2]};
    const double hi[3] = {m_gridMax[0], m_gridMax[1], m_gridMax[2]};
    cloud->SetMortonSeedFromBox(lo, hi);
    ZubContentIndexHeader& header = cloud->GetBuildContent().GetIndexHeader();
    header.pointCount = m_pointCount;
    for (int a = 0; a < 3; ++a) {
        header.center[a] = (m_boxMin[a] + m_boxMax[a]) * 0.5;
        header.halfExtents[a] = (m_boxMax[a] - m_boxMin[a]) * 0.5;
    }
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::ComputePointSize(ZubPCBuilderCloudSeam* cloud) {
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    if (cloud->GetBuildSettings().GetSkipPointSize()) return S_FALSE;
    if (!cloud->GetLODNodeCache()) return ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE;
    if (cloud->GetBuildContent().GetMetaDataSize("DEF_COLOR") == 0) return S_FALSE;
    return cloud->ComputeAlphaPointSizes(cloud->GetLODNodeCache()->GetSpacing(), m_observer);
}

#define ZUB_INSTANTIATE_DRIVER(T)                                                                      \
    template HRESULT ZubPCOctreeBuilder<T>::CheckCancel() const;                                       \
    template HRESULT ZubPCOctreeBuilder<T>::Build(ZubPCBuilderCloudSeam*, ZubPCBuilderObserver*);      \
    template HRESULT ZubPCOctreeBuilder<T>::MergePhase(const ZubPCBuildSizing&);                       \
    template HRESULT ZubPCOctreeBuilder<T>::DuplicatePhase(const ZubPCBuildSizing&);                   \
    template HRESULT ZubPCOctreeBuilder<T>::IterationAndAcceleratorPhases(ZubPCBuilderCloudSeam&);     \
    template HRESULT ZubPCOctreeBuilder<T>::PublishResults(ZubPCBuilderCloudSeam*);                    \
    template HRESULT ZubPCOctreeBuilder<T>::ComputePointSize(ZubPCBuilderCloudSeam*);
ZUB_INSTANTIATE_DRIVER(float)
ZUB_INSTANTIATE_DRIVER(double)
