// The update road of a cloud: the transaction guard, the auxiliary cloud's repository, import and
// post-processing, and the box of the first version. The steps an implementation supplies (setup,
// validation, merge) are the accelerator's (accelerator_update.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "builder/point_moments.h"
#include "cloud/operator_hooks.h"
#include "cloud/principal_axes.h"
#include "cloud/update_guard.h"
#include "cloud/update_hooks.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "core/update_records.h"
#include "host/math_box.h"
#include "host/math_obb.h"
#include "importers/any.h"
#include "importers/importer.h"

// ---- the guard ----

ZubPointCloudImpl::UpdateGuard::~UpdateGuard() {
    m_auxiliary.reset();  // the last owner of its repository: the auxiliary's files go with it
    delete m_storage;
    if (m_newIteration && m_cache) {
        // The record may point at the caller's editable area; nothing of it is kept.
        m_newIteration->SetUpdateInput(zubpc::UpdateInput());
        m_cache->DiscardNewIteration();
    }
    m_rejected.clear();
    m_lock.reset();
}

ZubPCUpdateIteration* ZubPointCloudImpl::UpdateGuard::StartNewIteration(int16_t version,
                                                                        ZubPCUpdateIterationCache& cache) {
    if (m_newIteration && m_cache) m_cache->DiscardNewIteration();
    m_newIteration = cache.StartNewIteration(version);
    m_cache = &cache;
    return m_newIteration;
}

void ZubPointCloudImpl::UpdateGuard::ReleaseNewIteration() { m_newIteration = nullptr; }

ZubPCIStorage* ZubPointCloudImpl::UpdateGuard::ReleaseStorage() { return std::exchange(m_storage, nullptr); }

void ZubPointCloudImpl::UpdateGuard::ResetStorage(ZubPCIStorage* storage) {
    if (storage != m_storage) delete m_storage;
    m_storage = storage;
}

void ZubPointCloudImpl::UpdateGuard::ResetAuxiliary(ZubPointCloudImpl* auxiliary) { m_auxiliary.reset(auxiliary); }

ZubPCStreamUniqueLock& ZubPointCloudImpl::UpdateGuard::ResetLock(ZubPCIDataRepository* repository,
                                                                 const JexUnicodeString& name,
                                                                 zubpc::StreamFlags flags) {
    m_lock.reset();
    m_lock = std::make_unique<ZubPCStreamUniqueLock>(repository, name, flags);
    return *m_lock;
}

// ---- the road ----

HRESULT ZubPointCloudImpl::Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateInput* input,
                                  const zubpc::UpdateConfig& config, ZubPCImportObserver* importObserver,
                                  ZubPCUpdaterObserver* updaterObserver) {
    UpdateGuard guard;
    ZUB_RETURN_IF_FAILED(SetupUpdateUntilAuxiliaryInitialization(guard));
    ZubPCUpdateIteration* record = guard.GetNewIteration();
    if (!record) return ZUBPCUPDATER_E_ITER_CREATION_FAIL;
    record->SetVersion(ZubPCUpdateIteration::EXPECTED_VERSION);
    record->SetTimePoint(timePoint);
    record->SetUpdateConfig(config);
    record->SetUpdateInput(input ? *input : zubpc::UpdateInput());
    ZubPointCloudImpl* auxiliary = guard.GetAuxiliary();
    if (!auxiliary) return ZUBPCUPDATER_E_UNEXPECTED;
    ZUB_RETURN_IF_FAILED(auxiliary->PrepAttachUpdateAuxiliaryDataRepo(guard));
    ZUB_RETURN_IF_FAILED(auxiliary->ImportAsUpdateAuxiliary(*this, importer, importObserver, updaterObserver, nullptr));
    zubpc::UpdateConfig completed = record->GetUpdateConfig();
    ZUB_RETURN_IF_FAILED(auxiliary->PostProcessUpdateAuxiliaryImport(completed, updaterObserver));
    record->SetUpdateConfig(completed);
    ZUB_RETURN_IF_FAILED(ValidateUpdateAuxiliaryInitialization(guard));
    return DoUpdateCompute(guard, updaterObserver);
}

HRESULT ZubPointCloudImpl::InitAsUpdateAuxiliary(zubpc::UpdateConfig& config, ZubPointCloudImpl& main,
                                                 ZubPCImporter& importer, UpdateGuard& guard,
                                                 ZubPCImportObserver* importObserver,
                                                 ZubPCUpdaterObserver* updaterObserver) {
    ZUB_RETURN_IF_FAILED(PrepAttachUpdateAuxiliaryDataRepo(guard));
    ZUB_RETURN_IF_FAILED(ImportAsUpdateAuxiliary(main, importer, importObserver, updaterObserver, nullptr));
    ZUB_RETURN_IF_FAILED(PostProcessUpdateAuxiliaryImport(config, updaterObserver));
    return S_OK;
}

HRESULT ZubPointCloudImpl::PrepAttachUpdateAuxiliaryDataRepo(UpdateGuard& guard) {
    ZubPCIStorage* storage = guard.ReleaseStorage();
    if (!storage) return ZUBPCIMPL_E_NO_REPOSITORY;
    // The repository removes every file of the storage when it goes: the auxiliary leaves nothing.
    std::shared_ptr<ZubPCIDataRepository> repository(new (std::nothrow) ZubPCDataRepository(storage, true));
    if (!repository) {
        delete storage;
        return ZUBPCUPDATER_E_OUTOFMEMORY;
    }
    const HRESULT hr = AttachDataRepository(std::move(repository));
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZubPointCloudImpl::ImportAsUpdateAuxiliary(ZubPointCloudImpl& main, ZubPCImporter& importer,
                                                   ZubPCImportObserver* importObserver,
                                                   ZubPCUpdaterObserver* updaterObserver, JexMathOBB* box) {
    // The scan is built with the updated cloud's settings (budget, leaf limit), without point sizes.
    m_settings = main.GetSettings();
    m_settings.SetSkipPointSize(true);
    m_mainCloud = &main;
    // With a box the build adds every point it places to these sums. They live only for this
    // call, so no exit may leave the builder a pointer to them.
    ZubPCPointMoments moments;
    struct ClearOnExit {
        ZubPCPointMoments*& pointer;
        ~ClearOnExit() { pointer = nullptr; }
    } clear{m_moments};
    m_moments = box ? &moments : nullptr;
    // Strings the import adds extend the updated cloud's table.
    m_strings = main.GetStringRepository();
    const auto* positions = dynamic_cast<const ZubPCStaticPositionsContainer*>(main.GetMetaDataContainer("DEF_POSITION"));
    if (!positions) return ZUBPCIMPL_E_NO_POS_CONT;
    importer.SetOption("DoublePrecision", zub::any(positions->GetCoordinateSystem() == zubpc::DOUBLE_PRECISION));
    ZUB_RETURN_IF_FAILED(Import(importer, importObserver, updaterObserver));
    if (box) ZUB_RETURN_IF_FAILED(ComputeScanBox(moments, *box));
    return S_OK;
}

HRESULT ZubPointCloudImpl::ComputeScanBox(const ZubPCPointMoments& moments, JexMathOBB& box) {
    JexMathVector axes[3];
    ZUB_RETURN_IF_FAILED(zubpc::ComputePrincipalAxes(moments, axes));
    const ZubPCOperatorHooks& hooks = ZubPCGetOperatorHooks();
    if (!hooks.computeOrientedExtent) return ZUBPCOPERATOR_E_NO_OPERATOR;
    double extent[3], center[3];
    ZUB_RETURN_IF_FAILED(hooks.computeOrientedExtent(*this, axes, extent, center));
    box = JexMathOBB(axes, JexMathVector(extent), JexMathPoint(center));
    return S_OK;
}

HRESULT ZubPointCloudImpl::PostProcessUpdateAuxiliaryImport(zubpc::UpdateConfig& config,
                                                            ZubPCUpdaterObserver* observer) {
    const ZubPCUpdateHooks& hooks = ZubPCGetUpdateHooks();
    const double given = config.GetResolutionDistance();
    // A resolution that is not a positive number is estimated; validation refuses what is not finite.
    if (!(given > 0.0)) {
        double estimate = 0.0;
        HRESULT hr = ZUBPCUPDATER_E_NOTIMPL;
        if (config.GetUpdateScanType() == 1)
            hr = EstimatePlanarResolution(estimate, false);
        else if (hooks.estimateResolution)
            hr = hooks.estimateResolution(*this, estimate);
        ZUB_RETURN_IF_FAILED(hr);
        config.SetResolutionDistance(estimate);
    }
    config.Finalize();
    if (!m_mainCloud) return ZUBPCUPDATER_E_NO_POINTCLOUD_TO_UPDATE;
    if (!hooks.classifyOverlap || !hooks.filterOverlap) return ZUBPCUPDATER_E_NOTIMPL;
    ZUB_RETURN_IF_FAILED(hooks.classifyOverlap(*this, *m_mainCloud, config, observer));
    ZUB_RETURN_IF_FAILED(hooks.filterOverlap(*this, config, observer));
    return S_OK;
}

// ---- the first version's box ----

HRESULT ZubPointCloudImpl::ComputeFirstIterationBoundingBox(double (&min)[3], double (&max)[3]) {
    const auto* positions = dynamic_cast<const ZubPCStaticPositionsContainer*>(GetMetaDataContainer("DEF_POSITION"));
    if (!positions) return ZUBPCIMPL_E_NO_POS_CONT;
    if (GetUpdateIterationCount() == 0) return ZUBPCIMPL_E_ABORT;
    // The first version's points are the first of the stream. Its count is read from the shown
    // nodes when it is shown, else from its record, so that no cache is switched for it.
    uint64_t count = 0;
    if (m_currentIteration == 0) {
        count = GetPointCount();
    } else {
        ZubPCUpdateIteration first;
        ZUB_RETURN_IF_FAILED(GetUpdateIterationCache().GetUpdateIteration(0, first));
        count = first.GetAcceleratorPayload().addedPoints;
    }
    std::unique_ptr<ZubPCContainer> clone(positions->Clone());
    auto* reader = dynamic_cast<ZubPCMetaDataContainer*>(clone.get());
    if (!reader) return ZUBPCIMPL_E_ABORT;
    const bool isDouble = positions->GetCoordinateSystem() == zubpc::DOUBLE_PRECISION;
    const uint64_t valueSize = isDouble ? sizeof(double) : sizeof(float);
    constexpr uint64_t kBatch = 1 << 16;  // points per read: the memory does not grow with the cloud
    std::vector<char> buffer(kBatch * 3 * valueSize);
    for (int a = 0; a < 3; ++a) {
        min[a] = std::numeric_limits<double>::infinity();
        max[a] = -std::numeric_limits<double>::infinity();
    }
    reader->Seek(0);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kBatch, count - done);
        ZUB_RETURN_IF_FAILED(reader->Read(buffer.data(), n));
        for (uint64_t i = 0; i < 3 * n; ++i) {
            double v;
            if (isDouble) {
                std::memcpy(&v, buffer.data() + i * valueSize, sizeof(double));
            } else {
                float f;
                std::memcpy(&f, buffer.data() + i * valueSize, sizeof(float));
                v = f;
            }
            if (!std::isfinite(v)) continue;
            min[i % 3] = std::min(min[i % 3], v);
            max[i % 3] = std::max(max[i % 3], v);
        }
        done += n;
    }
    for (int a = 0; a < 3; ++a)
        if (!(max[a] - min[a] > 0) || !std::isfinite(max[a] - min[a])) return ZUBPCIMPL_E_ABORT;
    return S_OK;
}
