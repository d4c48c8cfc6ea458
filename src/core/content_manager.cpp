#include "core/content_manager.h"

#include <cstring>
#include <new>

#include "core/accelerator_container.h"
#include "core/byte_io.h"
#include "core/container.h"
#include "core/content_diff.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"

// ---------------------------------------------------------------------------------------------
// Upgrade guard

ZubContentManager::UpgradeGuard::UpgradeGuard(UpgradeGuard&& other) noexcept
    : upgraded(other.upgraded),
      m_repository(std::exchange(other.m_repository, nullptr)),
      m_commit(std::move(other.m_commit)),
      m_cleanup(std::move(other.m_cleanup)) {
    other.m_commit.clear();
    other.m_cleanup.clear();
    other.upgraded = false;
}

ZubContentManager::UpgradeGuard& ZubContentManager::UpgradeGuard::operator=(UpgradeGuard&& other) noexcept {
    if (this == &other) return *this;
    Discard();
    upgraded = std::exchange(other.upgraded, false);
    m_repository = std::exchange(other.m_repository, nullptr);
    m_commit = std::move(other.m_commit);
    m_cleanup = std::move(other.m_cleanup);
    other.m_commit.clear();
    other.m_cleanup.clear();
    return *this;
}

ZubContentManager::UpgradeGuard::~UpgradeGuard() { Discard(); }

// An upgrade that did not complete leaves none of its new streams behind.
void ZubContentManager::UpgradeGuard::Discard() {
    if (!m_repository) return;
    for (const JexUnicodeString& name : m_commit) m_repository->RemoveStream(name);
    m_commit.clear();
    m_cleanup.clear();
    m_repository = nullptr;
}

HRESULT ZubContentManager::UpgradeGuard::Release() {
    if (!m_repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    HRESULT hr = S_OK;
    for (const JexUnicodeString& name : m_cleanup) {
        hr = m_repository->RemoveStream(name);
        if (FAILED(hr)) break;
    }
    m_commit.clear();
    m_cleanup.clear();
    m_repository = nullptr;
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Containers

ZubContentManager::ZubContentManager() = default;

ZubContentManager::~ZubContentManager() {
    Reset();
    m_repository.reset();
}

namespace {

template <typename T>
HRESULT TakeInto(std::unique_ptr<T>& slot, std::unique_ptr<T> container, HRESULT duplicate) {
    if (!container) return ZUBPCIMPL_E_MISSING_CONT;
    if (slot) return duplicate;  // the argument goes with this scope
    slot = std::move(container);
    return S_OK;
}

}  // namespace

HRESULT ZubContentManager::AddAcceleratorContainer(std::unique_ptr<ZubPCAcceleratorContainer> c) {
    return TakeInto(m_accelerator, std::move(c), ZUBPCIMPL_E_DUPLICATE_ACCEL_CONT);
}
HRESULT ZubContentManager::AddUpdateIterationContainer(std::unique_ptr<ZubPCUpdateIterationContainer> c) {
    return TakeInto(m_iterations, std::move(c), ZUBPCIMPL_E_DUPLICATE_ITER_CONT);
}
HRESULT ZubContentManager::AddLODContainer(std::unique_ptr<ZubPCLODContainer> c) {
    return TakeInto(m_lod, std::move(c), ZUBPCIMPL_E_DUPLICATE_LOD_CONT);
}
HRESULT ZubContentManager::AddStringRepositoryContainer(std::unique_ptr<ZubPCStringRepositoryContainer> c) {
    return TakeInto(m_stringRepository, std::move(c), ZUBPCIMPL_E_DUPLICATE_STRING_REPOSITORY);
}

// Inserts into both sets and registers the attribute; a name already in the layout keeps its size.
HRESULT ZubContentManager::InsertMetaData(std::unique_ptr<ZubPCMetaDataContainer> c) {
    const std::string name = c->GetNameString();
    const auto key = std::make_pair(static_cast<uint32_t>(c->GetChunkType()), name);
    if (m_metadata.count(key)) return ZUBPCIMPL_E_DUPLICATE_CONT;
    if (m_byName.count(name)) return ZUBPCCONTAINER_E_ALREADY_USED_NAME;
    if (!m_layout.IsRegistered(name)) ZUB_RETURN_IF_FAILED(m_layout.RegisterMetaData(name, c->GetDataSize()));
    ZubPCMetaDataContainer* raw = c.get();
    m_metadata.emplace(key, std::move(c));
    m_byName.emplace(name, raw);
    return S_OK;
}

HRESULT ZubContentManager::AddMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer> c, bool allowReserved) {
    if (!c) return ZUBPCIMPL_E_MISSING_CONT;
    if (c->GetNameString().empty()) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (c->GetDataSize() == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (m_byName.count(c->GetNameString())) return ZUBPCCONTAINER_E_ALREADY_USED_NAME;
    if (!allowReserved && ZubPCContainer::IsReservedName(c->GetNameString())) return ZUBPCCONTAINER_E_RESERVED_NAME;
    return InsertMetaData(std::move(c));
}

ZubPCMetaDataContainer* ZubContentManager::GetMetaDataContainer(const std::string& name) const {
    const auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

std::vector<std::string> ZubContentManager::GetMetaDataNames() const {
    std::vector<std::string> names;
    names.reserve(m_metadata.size());
    for (const auto& [key, c] : m_metadata) names.push_back(key.second);
    return names;
}

std::unique_ptr<ZubPCMetaDataContainer> ZubContentManager::RemoveMetaDataContainerNoDelete(
    const ZubPCMetaDataContainer* c) {
    if (!c) return nullptr;
    const auto byName = m_byName.find(c->GetNameString());
    const auto it = m_metadata.find({static_cast<uint32_t>(c->GetChunkType()), c->GetNameString()});
    if (byName == m_byName.end() || byName->second != c || it == m_metadata.end()) return nullptr;
    std::unique_ptr<ZubPCMetaDataContainer> taken = std::move(it->second);
    m_metadata.erase(it);
    m_byName.erase(byName);
    return taken;
}

HRESULT ZubContentManager::RemoveMetaDataContainer(const std::string& name) {
    ZubPCMetaDataContainer* c = GetMetaDataContainer(name);
    if (!c) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    return RemoveMetaDataContainerNoDelete(c) ? S_OK : ZUBPCIMPL_E_MISSING_CONT;
}

void ZubContentManager::RemoveLODContainer() { m_lod.reset(); }

HRESULT ZubContentManager::GetMortonSeed(double (&seed)[6]) const {
    if (!m_hasSeed) return ZUBPCIMPL_E_NO_MORTON_SEED;
    std::memcpy(seed, m_seed, sizeof(m_seed));
    return S_OK;
}

void ZubContentManager::SetMortonSeed(const double (&seed)[6]) {
    std::memcpy(m_seed, seed, sizeof(m_seed));
    m_hasSeed = true;
}

HRESULT ZubContentManager::GetUuid(JexUuid& uuid) const {
    if (!m_hasUuid) return ZUBPCIMPL_E_NO_UUID;
    uuid = m_uuid;
    return S_OK;
}

void ZubContentManager::DoSetUuid(const JexUuid& uuid) {
    m_uuid = uuid;
    m_hasUuid = true;
}

void ZubContentManager::Reset() {
    m_byName.clear();
    m_metadata.clear();
    m_layout.Clear();
    m_accelerator.reset();
    m_iterations.reset();
    m_lod.reset();
    m_stringRepository.reset();
    m_hasUuid = false;
    m_hasSeed = false;
    m_header = ZubContentIndexHeader();
}

// ---------------------------------------------------------------------------------------------
// Loading from a parsed index

HRESULT ZubContentManager::CreateDynamicMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer>& out) const {
    out.reset();
    return ZUBPCIMPL_E_UNMANAGED_CONT_TYPE;
}

HRESULT ZubContentManager::CreateMetaDataContainer(const ZubIndexChunk& chunk,
                                                   std::unique_ptr<ZubPCMetaDataContainer>& out) const {
    if (chunk.type == zubpc::CHUNK_DYNAMIC_METADATA) return CreateDynamicMetaDataContainer(out);
    if (chunk.type != zubpc::CHUNK_STATIC_METADATA) return ZUBPCIMPL_E_UNMANAGED_CONT_TYPE;
    out.reset(new (std::nothrow) ZubPCStaticMetaDataContainer(m_repository.get()));
    return out ? S_OK : ZUBPCIMPL_E_OUTOFMEMORY;
}

HRESULT ZubContentManager::LoadMetaDataChunk(const ZubIndexChunk& chunk) {
    std::unique_ptr<ZubPCMetaDataContainer> c;
    ZUB_RETURN_IF_FAILED(CreateMetaDataContainer(chunk, c));
    ZUB_RETURN_IF_FAILED(c->LoadFromChunk(chunk.data.data(), chunk.size));
    if (m_layout.IsRegistered(c->GetNameString())) return ZUBPCIMPL_E_DUPLICATE_CONT;
    if (c->GetNameString().empty()) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (c->GetDataSize() == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (m_byName.count(c->GetNameString())) return ZUBPCCONTAINER_E_ALREADY_USED_NAME;
    return InsertMetaData(std::move(c));
}

HRESULT ZubContentManager::LoadFromIndex(ZubContentIndex&& index) {
    if (index.header.extraLength != 0) return ZUBPCIMPL_E_BAD_SIGNATURE;
    m_header = index.header;
    ZubChunkSelection& s = index.selection;
    if (s.HasUuid()) {
        JexUuid uuid;
        uuid.set(s.uuid);
        DoSetUuid(uuid);
    }
    if (s.HasMortonSeed()) SetMortonSeed(s.mortonSeed);
    if (!s.accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    ZUB_RETURN_IF_FAILED(AddAcceleratorContainer(std::move(s.accelerator)));
    if (!s.positions) return ZUBPCIMPL_E_NO_POS_CONT;
    if (m_layout.IsRegistered(s.positions->GetNameString())) return ZUBPCIMPL_E_DUPLICATE_POS_CONT;
    ZUB_RETURN_IF_FAILED(AddMetaDataContainer(std::move(s.positions), true));
    if (s.iterations) ZUB_RETURN_IF_FAILED(AddUpdateIterationContainer(std::move(s.iterations)));
    if (s.lod) ZUB_RETURN_IF_FAILED(AddLODContainer(std::move(s.lod)));
    if (s.stringRepository) ZUB_RETURN_IF_FAILED(AddStringRepositoryContainer(std::move(s.stringRepository)));
    for (const ZubIndexChunk& chunk : s.metadataChunks) ZUB_RETURN_IF_FAILED(LoadMetaDataChunk(chunk));
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Saving

namespace {

void PutChunk(zubpc::ByteWriter& out, uint32_t type, const std::vector<uint8_t>& payload) {
    out.U32(type);
    out.U32(static_cast<uint32_t>(payload.size()));
    out.Bytes(payload.data(), payload.size());
}

HRESULT PutContainer(zubpc::ByteWriter& out, const ZubPCContainer& c) {
    std::vector<uint8_t> payload(c.GetChunkSize());
    ZUB_RETURN_IF_FAILED(c.SaveToChunk(payload.data(), static_cast<uint32_t>(payload.size())));
    PutChunk(out, c.GetChunkType(), payload);
    return S_OK;
}

// Kinds that never go into the index: scratch columns, unstored kinds and LOD companions.
bool IsStoredMetaData(uint32_t type) {
    return type != zubpc::CHUNK_VOLATILE_METADATA && type != zubpc::CHUNK_UNSTORED_METADATA &&
           type != zubpc::CHUNK_NONE;
}

}  // namespace

HRESULT ZubContentManager::SerializeIndex(const std::vector<ZubIndexChunk>* extraChunks,
                                          std::vector<uint8_t>& bytes) const {
    if (!m_repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (!m_accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    zubpc::ByteWriter out;
    ZubContentIndexHeader header = m_header;
    header.extraLength = 0;  // the extra header block is never written
    header.Write(out);

    const ZubPCRepositoryInformation info = m_repository->MakeInformation();
    std::vector<uint8_t> payload(info.GetChunkSize());
    if (payload.empty() || FAILED(info.SaveToChunk(payload.data(), static_cast<uint32_t>(payload.size())))) {
        return ZUBPCREPOSITORY_E_UNEXPECTED;
    }
    PutChunk(out, zubpc::CHUNK_REPOSITORY_INFO, payload);

    ZUB_RETURN_IF_FAILED(PutContainer(out, *m_accelerator));
    if (m_lod) ZUB_RETURN_IF_FAILED(PutContainer(out, *m_lod));
    if (m_iterations) ZUB_RETURN_IF_FAILED(PutContainer(out, *m_iterations));
    if (m_stringRepository) ZUB_RETURN_IF_FAILED(PutContainer(out, *m_stringRepository));
    for (const auto& [key, c] : m_metadata) {
        if (IsStoredMetaData(key.first)) ZUB_RETURN_IF_FAILED(PutContainer(out, *c));
    }
    if (m_hasUuid) {
        uint8_t raw[16];
        m_uuid.get(raw);
        PutChunk(out, zubpc::CHUNK_UUID, std::vector<uint8_t>(raw, raw + 16));
    }
    if (m_hasSeed) {
        zubpc::ByteWriter seed;
        for (double v : m_seed) seed.F64(v);
        PutChunk(out, zubpc::CHUNK_MORTON_SEED, seed.data());
    }
    if (extraChunks) {
        for (const ZubIndexChunk& chunk : *extraChunks) {
            if (chunk.data.size() != chunk.size) return ZUBPCIMPL_E_UNEXPECTED;
            PutChunk(out, chunk.type, chunk.data);
        }
    }
    bytes = out.Take();
    return S_OK;
}

HRESULT ZubContentManager::SaveHeader(const std::vector<ZubIndexChunk>* extraChunks) const {
    std::vector<uint8_t> bytes;
    ZUB_RETURN_IF_FAILED(SerializeIndex(extraChunks, bytes));
    return zubpc::WriteIndexStream(*m_repository, bytes);
}
