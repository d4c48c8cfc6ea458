// Registration of a cloud's per-point attributes and of its string metadata.
#include <cstdio>
#include <cstring>
#include <limits>

#include "builder/lod_node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/stream_locks.h"
#include "core/string_repository_container.h"
#include "formula/dynamic_metadata_container.h"

namespace {

const char* const kPositionName = "DEF_POSITION";
const char* const kStringRepositoryName = "DEF_STRING_REPOSITORY";

// A metadata name is also the name of its stream: it must never act as a path.
bool IsValidMetaDataName(const char* name) {
    if (!name || !*name) return false;
    if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
    return zubpc::IsSafeStorageName(JexUnicodeString(name));
}

// A column description whose sizes fit the chunk's 16-bit fields.
HRESULT MakeStaticHeader(const char* name, uint32_t size, ZubPCStaticMetaDataContainerChunkHeader& header) {
    const size_t length = std::strlen(name);
    if (size == 0 || size > std::numeric_limits<uint16_t>::max()) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (length > std::numeric_limits<uint16_t>::max()) return ZUBPCCONTAINER_E_NAME_TOO_LONG;
    header.dataSize = static_cast<uint16_t>(size);
    header.nameLength = static_cast<uint16_t>(length);
    header.extendedSize = 0;
    return S_OK;
}

// A formula column's description; every text must fit its 16-bit length.
HRESULT MakeDynamicHeader(const char* name, ZubPCDynamicMetaDataContainer::MetaType type, const char* formula,
                          const char* types, ZubPCDynamicMetaDataContainerChunkHeader& header) {
    const size_t nameLength = std::strlen(name), formulaLength = formula ? std::strlen(formula) : 0,
                 typesLength = types ? std::strlen(types) : 0;
    constexpr size_t kMax = std::numeric_limits<uint16_t>::max();
    if (nameLength > kMax) return ZUBPCCONTAINER_E_NAME_TOO_LONG;
    if (formulaLength > kMax) return ZUBPCCONTAINER_E_INVALID_FORMULA;
    if (typesLength > kMax) return ZUBPCCONTAINER_E_INVALIDARG;
    header.valueSize = ZubPCDynamicMetaDataContainer::GetMetaTypeSize(type);
    header.nameLength = static_cast<uint16_t>(nameLength);
    header.formulaLength = static_cast<uint16_t>(formulaLength);
    header.metaType = type;
    header.typeListLength = static_cast<uint16_t>(typesLength);
    return S_OK;
}

bool IsStaticKind(uint32_t type) { return type == zubpc::CHUNK_STATIC_METADATA || type == zubpc::CHUNK_STATIC_POSITIONS; }

}  // namespace

// ---- checks of a name that is already registered ----

HRESULT ZubPointCloudImpl::CheckExistingStatic(const char* name, uint32_t size) const {
    const ZubPCMetaDataContainer* c = GetMetaDataContainer(name);
    if (!c) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    if (!IsStaticKind(c->GetChunkType()) || GetMetaDataSize(name) != size) return ZUBPCCONTAINER_E_MISMATCHED_METADATA;
    return S_FALSE;
}

HRESULT ZubPointCloudImpl::CheckExistingDynamic(const char* name) const {
    const ZubPCMetaDataContainer* c = GetMetaDataContainer(name);
    if (!c) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    return c->GetChunkType() == zubpc::CHUNK_DYNAMIC_METADATA ? S_FALSE : ZUBPCCONTAINER_E_MISMATCHED_METADATA;
}

HRESULT ZubPointCloudImpl::CheckExistingString(const char* name) const {
    const ZubPCMetaDataContainer* c = GetMetaDataContainer(name);
    if (!c) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    if (c->GetChunkType() == zubpc::CHUNK_STATIC_METADATA && GetMetaDataSize(name) == 4 && m_strings.IsRegistered(name))
        return S_FALSE;
    return ZUBPCCONTAINER_E_MISMATCHED_METADATA;
}

// The common shape of the registrations that write the index: try the mutex, and on a cloud with
// points take the write lock and catch up with the index on disk before registering.
HRESULT ZubPointCloudImpl::RegisterUnderLock(const char* name,
                                             const std::function<HRESULT(const std::vector<ZubIndexChunk>&)>& reg,
                                             const std::function<HRESULT()>& existing) {
    ZubPCStreamUniqueLock write(GetDataRepository().get(), JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                                zubpc::STREAM_READ_WRITE);
    std::vector<ZubIndexChunk> chunks;
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return ZUBPCCONTAINER_E_LOCK_FAIL;
    if (HoldsPoints()) {
        ZUB_RETURN_IF_FAILED(write.TryLock(false));
        ZUB_RETURN_IF_FAILED(SyncHeader(chunks));
        if (IsRegisteredMetaData(name)) return existing();
    }
    return reg(chunks);
}

HRESULT ZubPointCloudImpl::RegisterPosition(zubpc::CoordinateSystem system) {
    if (IsRegisteredMetaData(kPositionName)) return S_FALSE;
    if (!IsAttached()) return ZUBPCCONTAINER_E_NO_REPOSITORY;
    const bool dbl = system == zubpc::DOUBLE_PRECISION;
    auto positions = std::make_unique<ZubPCStaticPositionsContainer>(GetDataRepository().get());
    ZubPCStaticPositionsContainerChunkHeader header;
    header.dataSize = dbl ? 24 : 12;
    header.coordinateSystem = dbl ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    header.nameLength = static_cast<uint16_t>(std::strlen(kPositionName));
    positions->Load(header, kPositionName, nullptr);
    ZUB_RETURN_IF_FAILED(AddMetaDataContainer(std::move(positions), true));
    const zubpc::CoordinateSystem cs = dbl ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    return IsUpdateAuxiliary() ? InstanciateUpdateAuxiliaryBuilder(cs) : InstanciateBuilder(cs);
}

HRESULT ZubPointCloudImpl::RegisterMetaData(const char* name, uint32_t size, bool allowReserved) {
    if (!IsAttached()) return ZUBPCCONTAINER_E_NO_REPOSITORY;
    if (!IsValidMetaDataName(name)) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (size == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (!IsRegisteredMetaData(name) && m_importMetadataLock) {
        m_refusedRegistration = true;
        return ZUBPCIMPORTER_E_REGISTER_METADATA;
    }
    if (IsRegisteredMetaData(name)) return CheckExistingStatic(name, size);
    return RegisterUnderLock(
        name,
        [&](const std::vector<ZubIndexChunk>& chunks) {
            return UnsafeRegisterMetaData(name, allowReserved, size, nullptr, &chunks);
        },
        [&] { return CheckExistingStatic(name, size); });
}

HRESULT ZubPointCloudImpl::UnsafeRegisterMetaData(const char* name, bool allowReserved, uint32_t size,
                                                  const char* defaultValue, const std::vector<ZubIndexChunk>* chunks) {
    if (std::strcmp(name, kPositionName) == 0)
        return RegisterPosition(size == 24 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION);
    ZubPCStaticMetaDataContainerChunkHeader header;
    ZUB_RETURN_IF_FAILED(MakeStaticHeader(name, size, header));
    std::unique_ptr<ZubPCStaticMetaDataContainer> column;
    if (chunks)
        column = std::make_unique<ZubPCStaticMetaDataContainer>(GetDataRepository().get());
    else
        column = std::make_unique<ZubPCVolatileMetaDataContainer>(GetDataRepository().get());
    column->Load(header, name, nullptr);
    ZubPCStaticMetaDataContainer* added = column.get();
    HRESULT hr = AddMetaDataContainer(std::move(column), allowReserved);
    if (SUCCEEDED(hr) && HoldsPoints()) {
        hr = added->Initialize(GetIndexHeader().pointCount, defaultValue);
        if (SUCCEEDED(hr)) hr = added->Flush();
        if (SUCCEEDED(hr) && chunks) hr = SaveHeader(chunks);
    }
    if (FAILED(hr)) {
        // Only a container this call added goes again.
        if (GetMetaDataContainer(name) == added) RemoveMetaDataContainer(name);
        return hr;
    }
    return S_OK;  // the levels of detail learn of new columns when they are rebuilt
}

HRESULT ZubPointCloudImpl::RegisterVolatileMetaData(const char* name, uint32_t size, const char* defaultValue,
                                                    bool allowReserved) {
    if (!IsAttached()) return ZUBPCCONTAINER_E_NO_REPOSITORY;
    if (!IsValidMetaDataName(name)) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (size == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    std::lock_guard lock(m_mutex);
    if (IsRegisteredMetaData(name)) {
        const ZubPCMetaDataContainer* c = GetMetaDataContainer(name);
        if (!c) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
        if (c->GetChunkType() == zubpc::CHUNK_VOLATILE_METADATA && GetMetaDataSize(name) == size) return S_FALSE;
        return ZUBPCCONTAINER_E_MISMATCHED_METADATA;
    }
    if (m_importMetadataLock) {
        m_refusedRegistration = true;
        return ZUBPCCONTAINER_E_LOCK_FAIL;
    }
    return UnsafeRegisterMetaData(name, allowReserved, size, defaultValue, nullptr);
}

HRESULT ZubPointCloudImpl::RegisterDynamicMetaData(const char* name, const char* type, const char* formula,
                                                   const char* types, bool allowReserved) {
    if (!IsAttached()) return ZUBPCCONTAINER_E_NO_REPOSITORY;
    if (!IsValidMetaDataName(name)) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (IsRegisteredMetaData(name)) return CheckExistingDynamic(name);  // the formula is not compared
    return RegisterUnderLock(
        name,
        [&](const std::vector<ZubIndexChunk>& chunks) {
            return UnsafeRegisterDynamicMetaData(name, allowReserved, type, formula, types, chunks);
        },
        [&] { return CheckExistingDynamic(name); });
}

HRESULT ZubPointCloudImpl::UnsafeRegisterDynamicMetaData(const char* name, bool allowReserved, const char* type,
                                                         const char* formula, const char* types,
                                                         const std::vector<ZubIndexChunk>& chunks) {
    using Column = ZubPCDynamicMetaDataContainer;
    Column::MetaType metaType = Column::UCHAR;
    const bool known = type && Column::GetMetaTypeOfWord(type, metaType) &&
                       (metaType == Column::SHORT || metaType == Column::INT || metaType == Column::FLOAT ||
                        metaType == Column::DOUBLE);
    if (!known) {
        std::printf("Unsupported Type for Dynamic Container\n");
        return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    }
    ZubPCDynamicMetaDataContainerChunkHeader header;
    ZUB_RETURN_IF_FAILED(MakeDynamicHeader(name, metaType, formula, types, header));
    auto column = std::make_unique<Column>(GetDynamicMetaDataSource());
    ZUB_RETURN_IF_FAILED(column->Load(header, name, formula, types));
    ZubPCMetaDataContainer* added = column.get();
    HRESULT hr = AddMetaDataContainer(std::move(column), allowReserved);
    if (SUCCEEDED(hr) && HoldsPoints()) hr = SaveHeader(&chunks);
    if (SUCCEEDED(hr) && GetLODNodeCache()) hr = GetLODNodeCache()->RegisterMetadata(name, nullptr);
    if (FAILED(hr)) {
        if (GetMetaDataContainer(name) == added) RemoveMetaDataContainer(name);
        return hr;
    }
    return S_OK;
}

HRESULT ZubPointCloudImpl::RegisterStringMetaData(const char* name) {
    if (!IsAttached()) return ZUBPCCONTAINER_E_NO_REPOSITORY;
    if (!IsValidMetaDataName(name)) return ZUBPCCONTAINER_E_BAD_METADATA_NAME;
    if (!IsRegisteredMetaData(name) && m_importMetadataLock) {
        m_refusedRegistration = true;
        return ZUBPCCONTAINER_E_LOCK_FAIL;
    }
    if (IsRegisteredMetaData(name)) return CheckExistingString(name);
    if (HoldsPoints() && m_strings.GetSize() == 0) return ZUBPCIMPL_E_NO_STRING_REPOSITORY;
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return ZUBPCCONTAINER_E_LOCK_FAIL;
    ZubPCStreamUniqueLock write(GetDataRepository().get(), JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                                zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(false));
    std::vector<ZubIndexChunk> chunks;
    const HRESULT synced = SyncHeader(chunks);
    if (FAILED(synced)) return synced;
    if (IsRegisteredMetaData(name)) return CheckExistingString(name);
    if (!HoldsPoints()) {
        m_strings.RegisterMetaData(name);  // the build writes the repository
        return UnsafeRegisterMetaData(name, false, 4, nullptr, &chunks);
    }
    const ZubPCStringRepository saved = m_strings;
    m_strings.RegisterMetaData(name);
    HRESULT hr = CommitStringRepository();
    if (SUCCEEDED(hr)) hr = UnsafeRegisterMetaData(name, false, 4, nullptr, &chunks);
    if (FAILED(hr)) {
        m_strings = saved;
        CommitStringRepository();
    }
    return hr;
}

HRESULT ZubPointCloudImpl::RegisterMetadataToStringRepository(const char* name) {
    if (!name) return ZUBPCSTRINGREPOSITORY_E_BAD_METADATA;
    if (HoldsPoints()) return ZUBPCSTRINGREPOSITORY_E_NON_EMPTY_POINTCLOUD;
    return m_strings.RegisterMetaData(name);
}

uint32_t ZubPointCloudImpl::AddStringToRepository(const std::string& text) {
    if (HoldsPoints()) return 0xFFFFFFFFu;
    return m_strings.AddString(text);
}

HRESULT ZubPointCloudImpl::CommitStringRepository() {
    if (ZubPCStringRepositoryContainer* container = GetStringRepositoryContainer())
        return container->WriteToStream(m_strings);
    return DumpStringRepository();
}

HRESULT ZubPointCloudImpl::DumpStringRepository() {
    if (m_strings.GetSize() == 0) return S_OK;
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    auto container = std::make_unique<ZubPCStringRepositoryContainer>(GetDataRepository().get());
    ZubPCStringRepositoryContainer::ChunkHeader header;
    header.nameLength = static_cast<uint16_t>(std::strlen(kStringRepositoryName));
    container->Load(header, kStringRepositoryName, nullptr);
    ZUB_RETURN_IF_FAILED(container->WriteToStream(m_strings));
    return AddStringRepositoryContainer(std::move(container));
}
