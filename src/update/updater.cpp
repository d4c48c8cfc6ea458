/*
 * Runs one update from the checks to the cleanup. Update compares the coordinate types and picks
 * the precision, then Run prunes for scan types 2 and 3, opens the target containers and hands
 * over to the merge. Both phases are reached through one process-wide table of function pointers,
 * so a replaced entry affects the later runs of every updater. What a run holds sits in members
 * that the phases reach through the getters; Run releases it after the merge, and the destructor
 * does so for runs that returned earlier.
 */
#include "update/updater.h"

#include "cloud/point_cloud_impl.h"
#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "core/update_records.h"

namespace {

ZubPCUpdater::Phases& Table() {
    // Built on first use, so a caller running during static initialisation also finds it filled.
    static ZubPCUpdater::Phases phases = ZubPCUpdater::DefaultPhases();
    return phases;
}

// Tables of fixed legacy records, and the kind before the current one, cannot take appended records.
bool RefusesAppendedRecords(uint32_t type) {
    return type == zubpc::CHUNK_ACCEL_V1 || type == zubpc::CHUNK_ACCEL_V2 || type == zubpc::CHUNK_ACCEL_V3 ||
           type == zubpc::CHUNK_ACCEL_V4 || type == zubpc::CHUNK_ACCEL_V5;
}

}  // namespace

void ZubPCUpdater::SetPhases(const Phases& phases) {
    Phases& table = Table();
    if (phases.pruneFloat) table.pruneFloat = phases.pruneFloat;
    if (phases.pruneDouble) table.pruneDouble = phases.pruneDouble;
    if (phases.mergeFloat) table.mergeFloat = phases.mergeFloat;
    if (phases.mergeDouble) table.mergeDouble = phases.mergeDouble;
}

// Handing back an earlier GetPhases result restores the table exactly, null entries included,
// which SetPhases would skip.
void ZubPCUpdater::ResetPhases(const Phases& phases) { Table() = phases; }
ZubPCUpdater::Phases ZubPCUpdater::GetPhases() { return Table(); }


// Keeps a reference to the cloud and pointers obtained from it, so the cloud must outlive the
// updater.
ZubPCUpdater::ZubPCUpdater(ZubPointCloudImpl& cloud)
    : m_cloud(cloud), m_layout(&cloud.GetMetaDataInfo()), m_repository(cloud.GetDataRepositoryPtr()) {}

ZubPCUpdater::~ZubPCUpdater() {
    // Cleared first: the destructor removes no temporary stream of its own accord.
    m_observer = nullptr;
    m_repository = nullptr;
    CloseInterleavedStreams();
    ClearSourceContainers();
    ClearTargetContainers();
    m_overlay.Reset();
}

HRESULT ZubPCUpdater::Update(ZubPCUpdateIteration& iteration, bool allow, ZubPointCloudImpl& newScan,
                             ZubPCUpdaterObserver* observer) {
    zubpc::CoordinateSystem existing, incoming;
    ZUB_RETURN_IF_FAILED(m_cloud.GetCoordinateSystem(existing));
    ZUB_RETURN_IF_FAILED(newScan.GetCoordinateSystem(incoming));
    // A disallowed update gets the same code as a mismatch of types. A cloud that cannot name its
    // type was already answered with its own failure above.
    if (existing != incoming || !allow) return ZUBPCUPDATER_E_INCOMPATIBLE_COORD_SYSTEM;
    if (existing == zubpc::SINGLE_PRECISION) return RunFloat(iteration, newScan, observer);
    if (existing == zubpc::DOUBLE_PRECISION) return RunDouble(iteration, newScan, observer);
    return ZUBPCUPDATER_E_INCOMPATIBLE_COORD_SYSTEM;
}

HRESULT ZubPCUpdater::RunFloat(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                               ZubPCUpdaterObserver* observer) {
    return Run(false, iteration, newScan, observer);
}

HRESULT ZubPCUpdater::RunDouble(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                                ZubPCUpdaterObserver* observer) {
    return Run(true, iteration, newScan, observer);
}

HRESULT ZubPCUpdater::Run(bool isDouble, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                          ZubPCUpdaterObserver* observer) {
    if (!m_repository) return ZUBPCUPDATER_E_NO_REPOSITORY;
    m_observer = observer;
    // Drops the observer on every return path, since the updater does not own it and may live
    // longer.
    struct ObserverReset {
        ZubPCUpdater& updater;
        ~ObserverReset() { updater.m_observer = nullptr; }
    } observerReset{*this};
    const zubpc::UpdateConfig& config = iteration.GetUpdateConfig();
    const uint32_t scanType = config.GetUpdateScanType();
    // Other scan types go straight to the merge, and their update method is not checked here.
    if (scanType == 2 || scanType == 3) {
        if (config.GetUpdateMethod() != 0 && config.GetUpdateMethod() != 2)
            return ZUBPCUPDATER_E_INCOMPATIBLE_UPDATE_PARAMETERS;
        auto prune = isDouble ? Table().pruneDouble : Table().pruneFloat;
        if (!prune) return ZUBPCUPDATER_E_NOTIMPL;
        ZUB_RETURN_IF_FAILED(prune(*this, iteration, newScan));
    }
    // Taken after the pruning, which adds its byte to the layout.
    m_recordStride = m_layout->GetTotalMetaDataSize();
    m_positionOffset = m_layout->GetMetaDataOffset("DEF_POSITION");
    m_colorOffset = m_layout->GetMetaDataOffset("DEF_COLOR");
    uint64_t total = m_cloud.GetAllUpdateIterationPointCount();
    // Opening can fail after some columns were already cloned, so the partial set is cleared
    // before returning.
    if (!OpenTargetContainers(total)) {
        ClearTargetContainers();
        return ZUBPCUPDATER_E_INVALID_METADATA;
    }
    ZubPCAcceleratorContainer* accelerator = m_cloud.GetAcceleratorContainer();
    if (!accelerator || RefusesAppendedRecords(accelerator->GetChunkType())) return ZUBPCUPDATER_E_INVALID_ACCEL_CONT;
    auto merge = isDouble ? Table().mergeDouble : Table().mergeFloat;
    // The result is held back so that the releases below run after a failed merge too.
    const HRESULT hr = merge ? merge(*this, iteration, newScan, total, *accelerator) : ZUBPCUPDATER_E_NOTIMPL;
    ClearTargetContainers();
    ClearSourceContainers();
    CloseInterleavedStreams();
    m_overlay.Reset();
    return hr;
}

// Clones the columns in layout order, so entry i of `out` belongs to metadata i of the layout, and
// moves each clone to `position`. On failure `out` keeps the columns opened so far; clearing them
// is left to the caller.
bool ZubPCUpdater::OpenContainers(std::vector<std::unique_ptr<ZubPCMetaDataContainer>>& out, uint64_t position) {
    if (!m_repository) return false;
    out.clear();
    for (uint32_t i = 0; i < m_layout->GetMetaDataCount(); ++i) {
        const ZubPCMetaDataContainer* column = m_cloud.GetMetaDataContainer(m_layout->GetMetaDataName(i));
        // Ownership passes to the typed pointer only once the cast has succeeded; a clone of
        // another type is deleted on return.
        std::unique_ptr<ZubPCContainer> clone(column ? column->Clone() : nullptr);
        auto* typed = dynamic_cast<ZubPCMetaDataContainer*>(clone.get());
        if (!typed) return false;
        clone.release();
        out.emplace_back(typed);
        typed->Seek(position);
    }
    return true;
}

bool ZubPCUpdater::OpenSourceContainers(uint64_t position) { return OpenContainers(m_sourceContainers, position); }
bool ZubPCUpdater::OpenTargetContainers(uint64_t position) { return OpenContainers(m_targetContainers, position); }
void ZubPCUpdater::ClearSourceContainers() { m_sourceContainers.clear(); }
void ZubPCUpdater::ClearTargetContainers() { m_targetContainers.clear(); }

void ZubPCUpdater::CloseInterleavedStreams() {
    for (auto& [name, stream] : m_interleavedStreams) {
        // The stream is closed before its temporary file is removed. Without a repository the
        // streams are only closed.
        stream.reset();
        if (m_repository) m_repository->RemoveTemporaryStream(JexUnicodeString(name));
    }
    m_interleavedStreams.clear();
}
