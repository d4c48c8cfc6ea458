// Synchronisation of a loaded content with an index that another process wrote: the preview
// compares container by container through Clone and MergeWith and records every difference; the
// commit applies the recorded differences.
#include <cstring>
#include <new>

#include "core/accelerator_container.h"
#include "core/content_diff.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"

namespace {

using Diff = ZubContentDiff;

bool IsLegacyAccelerator(uint32_t t) { return t >= zubpc::CHUNK_ACCEL_V1 && t <= zubpc::CHUNK_ACCEL_V4 && (t & 0xFFFF) == 0; }
bool IsStrictAccelerator(uint32_t t) { return t == zubpc::CHUNK_ACCEL_V5 || t == zubpc::CHUNK_ACCEL_V6; }
bool IsAbortCode(HRESULT hr) { return FAILED(hr) && HResultCode(hr) == jexreason::kAbort; }

// Merges a clone of the loaded container with the index's; the clone is thrown away.
HRESULT MergeIntoClone(const ZubPCContainer& loaded, const ZubPCContainer& fresh) {
    std::unique_ptr<ZubPCContainer> clone(loaded.Clone());
    if (!clone) return ZUBPCCONTAINER_E_CLONING_FAIL;
    return clone->MergeWith(fresh);
}

// Ownership of a container in a diff moves back into its own class when the class fits.
template <typename T>
std::unique_ptr<T> Downcast(std::unique_ptr<ZubPCContainer>& p) {
    T* typed = dynamic_cast<T*>(p.get());
    if (!typed) return nullptr;
    p.release();
    return std::unique_ptr<T>(typed);
}

template <typename T>
Diff::change_type Update(ZubPCContainer* loaded, std::unique_ptr<T> fresh) {
    return Diff::update_type{loaded, std::move(fresh)};
}
template <typename T>
Diff::change_type Replacement(ZubPCContainer* loaded, std::unique_ptr<T> fresh) {
    return Diff::replacement_type{loaded, std::move(fresh)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Preview

HRESULT ZubContentManager::PreviewSyncLegacyAcceleratorContainer(std::unique_ptr<ZubPCAcceleratorContainer> n,
                                                                  ZubContentDiff& diff) {
    ZubPCAcceleratorContainer* c = m_accelerator.get();
    if (!c) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    const uint32_t ct = c->GetChunkType(), nt = n->GetChunkType();
    if (!IsLegacyAccelerator(ct)) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    if (ct == nt && c->GetNameString() == n->GetNameString()) {
        const HRESULT hr = MergeIntoClone(*c, *n);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) diff.accelerator = Update(c, std::move(n));
        return S_OK;
    }
    if (IsStrictAccelerator(ct) || IsStrictAccelerator(nt)) return S_OK;
    const bool replaces = ct == zubpc::CHUNK_ACCEL_V1 || (ct == zubpc::CHUNK_ACCEL_V2 && nt == zubpc::CHUNK_ACCEL_V4) ||
                          (ct == zubpc::CHUNK_ACCEL_V3 && (nt == zubpc::CHUNK_ACCEL_V2 || nt == zubpc::CHUNK_ACCEL_V4));
    if (replaces) diff.accelerator = Replacement(c, std::move(n));
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncAcceleratorWStrictMortonContainer(std::unique_ptr<ZubPCAcceleratorContainer> n,
                                                                        ZubContentDiff& diff) {
    ZubPCAcceleratorContainer* c = m_accelerator.get();
    if (!c) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (c->GetChunkType() != n->GetChunkType() || c->GetNameString() != n->GetNameString()) {
        return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    }
    const HRESULT hr = MergeIntoClone(*c, *n);
    if (FAILED(hr)) return ZUBPCIMPL_E_ABORT;
    if (hr == S_OK) diff.accelerator = Update(c, std::move(n));
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncAcceleratorContainer(ZubContentIndex& index, ZubContentDiff& diff) {
    std::unique_ptr<ZubPCAcceleratorContainer> n = std::move(index.selection.accelerator);
    if (!n) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (IsLegacyAccelerator(n->GetChunkType())) return PreviewSyncLegacyAcceleratorContainer(std::move(n), diff);
    if (IsStrictAccelerator(n->GetChunkType())) return PreviewSyncAcceleratorWStrictMortonContainer(std::move(n), diff);
    return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
}

// Positions never change through synchronisation; the index's container is only checked.
HRESULT ZubContentManager::PreviewSyncStaticPositionsContainer(ZubContentIndex& index, std::set<std::string>& seen) {
    std::unique_ptr<ZubPCStaticPositionsContainer> n = std::move(index.selection.positions);
    if (!n || !m_layout.IsRegistered(n->GetNameString())) return ZUBPCIMPL_E_NO_POS_CONT;
    seen.insert(n->GetNameString());
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncUpdateIterationContainer(ZubContentIndex& index, ZubContentDiff& diff) {
    std::unique_ptr<ZubPCUpdateIterationContainer> n = std::move(index.selection.iterations);
    if (!n) return m_iterations ? ZUBPCIMPL_E_NO_ITER_CONT : S_OK;
    if (!m_iterations) return ZUBPCIMPL_E_NO_ITER_CONT;
    const HRESULT hr = MergeIntoClone(*m_iterations, *n);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) diff.iterations = Update(m_iterations.get(), std::move(n));
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncLODContainer(ZubContentIndex& index, ZubContentDiff& diff) {
    std::unique_ptr<ZubPCLODContainer> n = std::move(index.selection.lod);
    if (!n) return m_lod ? ZUBPCIMPL_E_NO_LOD_CONT : S_OK;
    if (!m_lod) {
        diff.lod = Diff::addition_type{std::move(n)};
        return S_OK;
    }
    const HRESULT hr = MergeIntoClone(*m_lod, *n);
    if (IsAbortCode(hr)) {
        diff.lod = Replacement(m_lod.get(), std::move(n));
    } else if (FAILED(hr)) {
        return hr;
    } else if (hr == S_OK) {
        diff.lod = Update(m_lod.get(), std::move(n));
    }
    return S_OK;
}

// The strings are always reloaded: the replacement carries the loaded container merged with the index's.
HRESULT ZubContentManager::PreviewSyncStringRepositoryContainer(ZubContentIndex& index, ZubContentDiff& diff) {
    std::unique_ptr<ZubPCStringRepositoryContainer> n = std::move(index.selection.stringRepository);
    if (!n) return m_stringRepository ? ZUBPCIMPL_E_NO_STRING_REPOSITORY : S_OK;
    if (!m_stringRepository) {
        diff.stringRepository = Diff::addition_type{std::move(n)};
        return S_OK;
    }
    std::unique_ptr<ZubPCContainer> merged(m_stringRepository->Clone());
    if (!merged) return ZUBPCCONTAINER_E_CLONING_FAIL;
    ZUB_RETURN_IF_FAILED(merged->MergeWith(*n));
    diff.stringRepository = Diff::replacement_type{m_stringRepository.get(), std::move(merged)};
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncStaticMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer> n,
                                                              ZubContentDiff& diff, std::set<std::string>& seen) {
    const auto it = m_metadata.find({static_cast<uint32_t>(n->GetChunkType()), n->GetNameString()});
    if (it == m_metadata.end()) {
        if (m_layout.IsRegistered(n->GetNameString())) return ZUBPCIMPL_E_DUPLICATE_CONT;
        diff.metadata.push_back(Diff::addition_type{std::move(n)});
        return S_OK;
    }
    ZubPCMetaDataContainer* c = it->second.get();
    const HRESULT hr = MergeIntoClone(*c, *n);
    const std::string name = n->GetNameString();
    if (IsAbortCode(hr)) {
        diff.metadata.push_back(Replacement(c, std::move(n)));
    } else if (FAILED(hr)) {
        return hr;
    } else if (hr == S_OK) {
        diff.metadata.push_back(Update(c, std::move(n)));
    }
    seen.insert(name);
    return S_OK;
}

HRESULT ZubContentManager::PreviewSyncWithIndex(ZubContentIndex&& index, ZubContentDiff& diff) {
    if (!m_repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    const ZubContentIndexHeader& h = index.header;
    if (h.pointCount < m_header.pointCount) return ZUBPCIMPL_E_INVALIDATED_REPOSITORY;
    if (std::memcmp(h.magic, m_header.magic, 4) != 0 || h.version != m_header.version || !h.SameBox(m_header) ||
        h.extraLength != 0) {
        return ZUBPCIMPL_E_BAD_SIGNATURE;
    }
    diff.pointCount = h.pointCount;
    diff.acceleratorChunkSize = h.acceleratorChunkSize;
    if (index.repositoryInformation.IsValid()) {
        ZUB_RETURN_IF_FAILED(m_repository->MatchesWithRepositoryInformation(index.repositoryInformation));
    }
    ZubChunkSelection& s = index.selection;
    if (s.HasMortonSeed()) {
        if (!m_hasSeed) {
            diff.SetMortonSeed(s.mortonSeed);
        } else if (std::memcmp(s.mortonSeed, m_seed, sizeof(m_seed)) != 0) {
            return ZUBPCIMPL_E_BAD_MORTON_SEED;
        }
    }
    ZUB_RETURN_IF_FAILED(PreviewSyncAcceleratorContainer(index, diff));
    std::set<std::string> seen;
    ZUB_RETURN_IF_FAILED(PreviewSyncStaticPositionsContainer(index, seen));
    ZUB_RETURN_IF_FAILED(PreviewSyncUpdateIterationContainer(index, diff));
    ZUB_RETURN_IF_FAILED(PreviewSyncLODContainer(index, diff));
    ZUB_RETURN_IF_FAILED(PreviewSyncStringRepositoryContainer(index, diff));
    for (const ZubIndexChunk& chunk : s.metadataChunks) {
        std::unique_ptr<ZubPCMetaDataContainer> n;
        ZUB_RETURN_IF_FAILED(CreateMetaDataContainer(chunk, n));
        ZUB_RETURN_IF_FAILED(n->LoadFromChunk(chunk.data.data(), chunk.size));
        ZUB_RETURN_IF_FAILED(PreviewSyncStaticMetaDataContainer(std::move(n), diff, seen));
    }
    for (const auto& [key, c] : m_metadata) {
        if (seen.count(key.second)) continue;
        if (key.first == zubpc::CHUNK_STATIC_METADATA || key.first == zubpc::CHUNK_DYNAMIC_METADATA) {
            diff.metadata.push_back(Diff::removal_type{c.get()});
        } else if (key.first != zubpc::CHUNK_UNSTORED_METADATA && key.first != zubpc::CHUNK_VOLATILE_METADATA) {
            return ZUBPCIMPL_E_UNEXPECTED_CONT;
        }
    }
    if (s.HasUuid()) {
        diff.uuid.set(s.uuid);
        diff.hasUuid = true;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Commit

HRESULT ZubContentManager::CommitSyncLegacyAcceleratorContainer(ZubContentDiff& diff) {
    auto& record = diff.accelerator;
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    if (auto* r = std::get_if<Diff::replacement_type>(&record)) {
        if (!r->loaded || !r->added) return ZUBPCIMPL_E_NO_ACCEL_CONT;
        if (r->loaded != m_accelerator.get() || !IsLegacyAccelerator(r->added->GetChunkType())) {
            return ZUBPCIMPL_E_UNEXPECTED_CONT;
        }
        std::unique_ptr<ZubPCAcceleratorContainer> fresh = Downcast<ZubPCAcceleratorContainer>(r->added);
        if (!fresh) return ZUBPCIMPL_E_UNEXPECTED_CONT;
        m_accelerator = std::move(fresh);
        r->loaded = nullptr;
        return S_OK;
    }
    if (auto* u = std::get_if<Diff::update_type>(&record)) {
        if (!u->loaded || !u->added) return ZUBPCIMPL_E_NO_ACCEL_CONT;
        if (u->loaded != m_accelerator.get() || !IsLegacyAccelerator(u->added->GetChunkType())) {
            return ZUBPCIMPL_E_UNEXPECTED_CONT;
        }
        if (m_accelerator->MergeWith(*u->added) != S_OK) return ZUBPCIMPL_E_UNEXPECTED_CONT;
        u->added.reset();
        return S_OK;
    }
    return ZUBPCIMPL_E_UNEXPECTED_CONT;
}

HRESULT ZubContentManager::CommitSyncAcceleratorWStrictMortonContainer(ZubContentDiff& diff) {
    auto& record = diff.accelerator;
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    auto* u = std::get_if<Diff::update_type>(&record);
    if (!u) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    if (!u->loaded || !u->added) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (!IsStrictAccelerator(u->added->GetChunkType()) || u->loaded != m_accelerator.get() ||
        u->added->GetChunkType() != m_accelerator->GetChunkType()) {
        return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    }
    if (m_accelerator->MergeWith(*u->added) != S_OK) return ZUBPCIMPL_E_ABORT;
    u->added.reset();
    return S_OK;
}

HRESULT ZubContentManager::CommitSyncAcceleratorContainer(ZubContentDiff& diff) {
    if (!m_accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    const uint32_t type = m_accelerator->GetChunkType();
    if (IsLegacyAccelerator(type)) return CommitSyncLegacyAcceleratorContainer(diff);
    if (IsStrictAccelerator(type)) return CommitSyncAcceleratorWStrictMortonContainer(diff);
    return ZUBPCIMPL_E_NOTIMPL;
}

HRESULT ZubContentManager::CommitSyncUpdateIterationContainer(ZubContentDiff& diff) {
    auto& record = diff.iterations;
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    auto* u = std::get_if<Diff::update_type>(&record);
    if (!u) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    if (!u->loaded || !u->added) return ZUBPCIMPL_E_NO_ITER_CONT;
    if (u->loaded != m_iterations.get()) return ZUBPCIMPL_E_DUPLICATE_ITER_CONT;
    if (m_iterations->MergeWith(*u->added) != S_OK) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    u->added.reset();
    return S_OK;
}

namespace {

// An addition or a replacement puts the record's new container into the manager's slot; a
// replacement first proves that the container it replaces is the one the manager holds.
template <typename T>
HRESULT TakeRecordInto(Diff::change_type& record, std::unique_ptr<T>& slot, HRESULT missing, HRESULT duplicate) {
    if (auto* a = std::get_if<Diff::addition_type>(&record)) {
        std::unique_ptr<T> fresh = Downcast<T>(a->added);
        if (!fresh) return missing;
        slot = std::move(fresh);
        return S_OK;
    }
    auto* r = std::get_if<Diff::replacement_type>(&record);
    if (!r) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    if (!r->loaded || !r->added) return missing;
    if (r->loaded != slot.get()) return duplicate;
    std::unique_ptr<T> fresh = Downcast<T>(r->added);
    if (!fresh) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    slot = std::move(fresh);
    r->loaded = nullptr;  // gone with the old container
    return S_OK;
}

}  // namespace

HRESULT ZubContentManager::CommitSyncLODContainer(ZubContentDiff& diff) {
    auto& record = diff.lod;
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    if (auto* u = std::get_if<Diff::update_type>(&record)) {
        if (!u->added || u->loaded != m_lod.get() || !m_lod || m_lod->MergeWith(*u->added) != S_OK) {
            return ZUBPCIMPL_E_UNEXPECTED_CONT;
        }
        u->added.reset();
        return S_OK;
    }
    return TakeRecordInto(record, m_lod, ZUBPCIMPL_E_NO_LOD_CONT, ZUBPCIMPL_E_DUPLICATE_LOD_CONT);
}

HRESULT ZubContentManager::CommitSyncStringRepositoryContainer(ZubContentDiff& diff) {
    auto& record = diff.stringRepository;
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    return TakeRecordInto(record, m_stringRepository, ZUBPCIMPL_E_MISSING_CONT,
                          ZUBPCIMPL_E_DUPLICATE_STRING_REPOSITORY);
}

namespace {

// The loaded container a record borrows, found by address only: a pointer the manager no longer
// holds is never followed.
template <typename Map>
ZubPCMetaDataContainer* FindLoaded(const Map& byName, const ZubPCContainer* loaded) {
    for (const auto& [name, c] : byName) {
        if (c == loaded) return c;
    }
    return nullptr;
}

}  // namespace

HRESULT ZubContentManager::CommitSyncMetaDataContainer(ZubContentDiff& diff, size_t index) {
    auto& record = diff.metadata[index];
    if (std::holds_alternative<std::monostate>(record)) return S_OK;
    if (auto* a = std::get_if<Diff::addition_type>(&record)) {
        std::unique_ptr<ZubPCMetaDataContainer> fresh = Downcast<ZubPCMetaDataContainer>(a->added);
        if (!fresh) return ZUBPCIMPL_E_MISSING_CONT;
        return AddMetaDataContainer(std::move(fresh), false);
    }
    if (auto* r = std::get_if<Diff::removal_type>(&record)) {
        ZubPCMetaDataContainer* c = FindLoaded(m_byName, r->loaded);
        r->loaded = nullptr;
        return RemoveMetaDataContainerNoDelete(c) ? S_OK : ZUBPCIMPL_E_MISSING_CONT;
    }
    if (auto* r = std::get_if<Diff::replacement_type>(&record)) {
        ZubPCMetaDataContainer* c = FindLoaded(m_byName, r->loaded);
        r->loaded = nullptr;
        if (!RemoveMetaDataContainerNoDelete(c)) return ZUBPCIMPL_E_MISSING_CONT;
        std::unique_ptr<ZubPCMetaDataContainer> fresh = Downcast<ZubPCMetaDataContainer>(r->added);
        if (!fresh) return ZUBPCIMPL_E_MISSING_CONT;
        return AddMetaDataContainer(std::move(fresh), false);
    }
    auto& u = std::get<Diff::update_type>(record);
    ZubPCMetaDataContainer* c = FindLoaded(m_byName, u.loaded);
    if (!c || !u.added || c->MergeWith(*u.added) != S_OK) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    u.added.reset();
    return S_OK;
}

HRESULT ZubContentManager::CommitSyncWithSelection(ZubContentDiff&& diff) {
    m_header.pointCount = diff.pointCount;
    m_header.acceleratorChunkSize = diff.acceleratorChunkSize;
    if (diff.hasMortonSeed) SetMortonSeed(diff.mortonSeed);
    ZUB_RETURN_IF_FAILED(CommitSyncAcceleratorContainer(diff));
    ZUB_RETURN_IF_FAILED(CommitSyncUpdateIterationContainer(diff));
    ZUB_RETURN_IF_FAILED(CommitSyncLODContainer(diff));
    ZUB_RETURN_IF_FAILED(CommitSyncStringRepositoryContainer(diff));
    for (size_t i = 0; i < diff.metadata.size(); ++i) ZUB_RETURN_IF_FAILED(CommitSyncMetaDataContainer(diff, i));
    if (diff.hasUuid) DoSetUuid(diff.uuid);
    return S_OK;
}
