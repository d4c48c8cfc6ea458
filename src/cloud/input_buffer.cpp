// The input buffer and the implementation's side of it: buffers, fills and the import road.
#include "cloud/input_buffer.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "cloud/importer_hooks.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/stream_locks.h"

HRESULT ZubPCInputBuffer::Append() { return m_owner ? m_owner->Append(this) : ZUBPCINPUTBUFFER_E_NOTIMPL; }
HRESULT ZubPCInputBuffer::Fill(const char* data, const std::vector<std::string>& names, uint32_t count) {
    return m_owner ? m_owner->Fill(this, data, names, count) : ZUBPCINPUTBUFFER_E_NOTIMPL;
}
HRESULT ZubPCInputBuffer::Fill(const char* data, const std::vector<std::string>& names, uint32_t count,
                               std::vector<std::string>&) {
    return Fill(data, names, count);
}
HRESULT ZubPCInputBuffer::FillPoints(const char* data, uint32_t count) {
    return m_owner ? m_owner->FillPoints(this, data, count) : ZUBPCINPUTBUFFER_E_NOTIMPL;
}
HRESULT ZubPCInputBuffer::FillColors(const char* data, uint32_t count) {
    return m_owner ? m_owner->FillColors(this, data, count) : ZUBPCINPUTBUFFER_E_NOTIMPL;
}
HRESULT ZubPCInputBuffer::FillData(const char* data, const char* name, uint32_t count) {
    return m_owner ? m_owner->FillData(this, data, name, count) : ZUBPCINPUTBUFFER_E_NOTIMPL;
}
HRESULT ZubPCInputBuffer::FillInterleavedData(const char* data, uint32_t count) {
    return m_owner ? m_owner->FillInterleavedData(this, data, count) : ZUBPCINPUTBUFFER_E_NOTIMPL;
}

// ---- buffers ----

HRESULT ZubPointCloudImpl::CreateInputBuffer(ZubPCInputBuffer*& out) {
    out = nullptr;
    if (!IsAttached()) return ZUBPCIMPORTER_E_NO_REPOSITORY;
    const bool first = m_inputBuffers.empty();
    if (first) ZUB_RETURN_IF_FAILED(BeginImport());
    HRESULT hr = ResetICPointCloudInfo();
    if (SUCCEEDED(hr)) hr = CreateInputBufferImpl(out);
    if (FAILED(hr)) {
        if (first) EndImport();
        return hr;
    }
    m_inputBuffers.emplace(out, std::make_unique<InputBufferRecord>());
    return S_OK;
}

HRESULT ZubPointCloudImpl::BeginImport() {
    auto lock = std::make_unique<ZubPCStreamUniqueLock>(
        GetDataRepository().get(), JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME), zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(lock->TryLock(true));
    m_importLock = std::move(lock);
    return S_OK;
}

void ZubPointCloudImpl::EndImport() {
    m_importLock.reset();
    UnlockImportMetadata();
}

HRESULT ZubPointCloudImpl::CreateInputBufferImpl(ZubPCInputBuffer*& out) {
    out = new (std::nothrow) ZubPCInputBuffer(this);
    return out ? S_OK : ZUBPCIMPORTER_E_OUTOFMEMORY;
}

void ZubPointCloudImpl::ReleaseInputBufferImpl(ZubPCInputBuffer*& buffer) {
    delete buffer;
    buffer = nullptr;
}

ZubPointCloudImpl::InputBufferRecord* ZubPointCloudImpl::FindInputBuffer(const ZubPCInputBuffer* buffer) {
    auto it = m_inputBuffers.find(buffer);
    return it == m_inputBuffers.end() ? nullptr : it->second.get();
}

const std::vector<char>* ZubPointCloudImpl::GetPendingBatch(const ZubPCInputBuffer* buffer) const {
    auto it = m_inputBuffers.find(buffer);
    return it == m_inputBuffers.end() ? nullptr : &it->second->batch;
}

void ZubPointCloudImpl::EraseInputBuffer(const ZubPCInputBuffer* buffer) { m_inputBuffers.erase(buffer); }

// ---- fills: every check precedes the resize, so a refused fill changes nothing ----

namespace {
// count x size in 64 bits; false when it does not fit the address space.
bool Product(uint64_t count, uint64_t size, size_t& out) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return false;
    out = static_cast<size_t>(count * size);
    return true;
}
}  // namespace

HRESULT ZubPointCloudImpl::FillOne(const ZubPCInputBuffer* buffer, const char* data, const char* name, uint32_t count) {
    InputBufferRecord* record = FindInputBuffer(buffer);
    if (!record) return ZUBPCINPUTBUFFER_E_MISSING_BUFFER;
    const ZubPCMetaDataInfo& layout = GetMetaDataInfo();
    if (!name || !layout.IsRegistered(name)) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    const uint64_t s = layout.GetMetaDataSize(name);
    const uint64_t total = layout.GetTotalMetaDataSize();
    size_t bytes = 0;
    if (s * count == 0 || !data || !Product(count, total, bytes)) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    record->batch.resize(bytes);
    const uint64_t offset = layout.GetMetaDataOffset(name);
    char* out = record->batch.data();
    for (uint64_t p = 0; p < count; ++p) std::memcpy(out + p * total + offset, data + p * s, s);
    return S_OK;
}

HRESULT ZubPointCloudImpl::FillPoints(const ZubPCInputBuffer* buffer, const char* data, uint32_t count) {
    return FillOne(buffer, data, "DEF_POSITION", count);
}
HRESULT ZubPointCloudImpl::FillColors(const ZubPCInputBuffer* buffer, const char* data, uint32_t count) {
    return FillOne(buffer, data, "DEF_COLOR", count);
}
HRESULT ZubPointCloudImpl::FillData(const ZubPCInputBuffer* buffer, const char* data, const char* name,
                                    uint32_t count) {
    return FillOne(buffer, data, name, count);
}

HRESULT ZubPointCloudImpl::CheckFill(const ZubPCInputBuffer* buffer, const char* data,
                                     const std::vector<std::string>& names, uint32_t count, FillPlan& plan) {
    if (count == 0) return ZUBPCINPUTBUFFER_E_EMPTY_BUFFER;
    if (names.empty()) return ZUBPCINPUTBUFFER_E_NO_METADATA;
    const ZubPCMetaDataInfo& layout = GetMetaDataInfo();
    uint64_t inputSize = 0;
    for (const std::string& n : names) {
        if (!layout.IsRegistered(n)) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
        inputSize += layout.GetMetaDataSize(n);
    }
    if (!data) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    plan.record = FindInputBuffer(buffer);
    if (!plan.record) return ZUBPCINPUTBUFFER_E_MISSING_BUFFER;
    const uint64_t total = layout.GetTotalMetaDataSize();
    if (!Product(count, total, plan.bytes)) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    // Names in the layout's order that cover the whole record make the input the batch itself.
    uint64_t contiguous = 0;
    for (const std::string& n : names) {
        if (layout.GetMetaDataOffset(n) != contiguous) break;
        contiguous += layout.GetMetaDataSize(n);
    }
    plan.whole = contiguous == total && inputSize == total;
    plan.inputSize = inputSize;
    return S_OK;
}

HRESULT ZubPointCloudImpl::Fill(const ZubPCInputBuffer* buffer, const char* data,
                                const std::vector<std::string>& names, uint32_t count) {
    FillPlan plan;
    ZUB_RETURN_IF_FAILED(CheckFill(buffer, data, names, count, plan));
    CopyFill(plan, data, names, count);
    return S_OK;
}

void ZubPointCloudImpl::CopyFill(const FillPlan& plan, const char* data, const std::vector<std::string>& names,
                                 uint32_t count) {
    std::vector<char>& batch = plan.record->batch;
    if (plan.whole) {
        batch.assign(data, data + plan.bytes);  // copied in without being zeroed first
        return;
    }
    batch.resize(plan.bytes);
    const ZubPCMetaDataInfo& layout = GetMetaDataInfo();
    const uint64_t total = layout.GetTotalMetaDataSize();
    uint64_t inputOffset = 0;
    for (const std::string& n : names) {
        const uint64_t s = layout.GetMetaDataSize(n);
        const uint64_t L = layout.GetMetaDataOffset(n);
        for (uint64_t p = 0; p < count; ++p)
            std::memcpy(batch.data() + p * total + L, data + p * plan.inputSize + inputOffset, s);
        inputOffset += s;
    }
}

HRESULT ZubPointCloudImpl::FillTaking(const ZubPCInputBuffer* buffer, std::vector<char>& records,
                                      const std::vector<std::string>& names, uint32_t count) {
    FillPlan plan;
    ZUB_RETURN_IF_FAILED(CheckFill(buffer, records.data(), names, count, plan));
    // Unlike a fill from a pointer, this one knows how many bytes it was given.
    if (records.size() / count < plan.inputSize) return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    if (!plan.whole || records.size() != plan.bytes) {
        CopyFill(plan, records.data(), names, count);
        return S_OK;
    }
    // The records become the batch; the caller gets the old batch's memory back for its next one.
    plan.record->batch.swap(records);
    records.clear();
    return S_OK;
}

HRESULT ZubPointCloudImpl::FillInterleavedData(const ZubPCInputBuffer* buffer, const char* data, uint32_t count) {
    InputBufferRecord* record = FindInputBuffer(buffer);
    if (!record) return ZUBPCINPUTBUFFER_E_MISSING_BUFFER;
    size_t bytes = 0;
    if (!Product(count, GetMetaDataInfo().GetTotalMetaDataSize(), bytes) || bytes == 0 || !data)
        return ZUBPCINPUTBUFFER_E_BAD_METADATA;
    record->batch.assign(data, data + bytes);
    return S_OK;
}

// ---- the import road ----

namespace {
ZubPCImporterHooks g_importerHooks;
}  // namespace

void ZubPCSetImporterHooks(const ZubPCImporterHooks& hooks) { g_importerHooks = hooks; }
const ZubPCImporterHooks& ZubPCGetImporterHooks() { return g_importerHooks; }

ZubPCImporter* ZubPointCloudImpl::CreateImporter(const JexUnicodeString& path, const JexUnicodeString& className) {
    const ZubPCImporterHooks& hooks = ZubPCGetImporterHooks();
    if (!hooks.createFromFile || !hooks.createFromDirectory) return nullptr;
    std::error_code ec;
    const std::filesystem::path native = zubpc::StringToPath(path);
    const auto status = std::filesystem::symlink_status(native, ec);
    if (!ec && std::filesystem::is_directory(status)) {
        auto* storage = new ZubPCLocalStorage(path);
        ZubPCImporter* importer = hooks.createFromDirectory(storage, className);
        if (!importer) delete storage;  // an importer takes the storage; without one it stays ours
        return importer;
    }
    return hooks.createFromFile(path, className);
}

HRESULT ZubPointCloudImpl::Import(ZubPCImporter& importer, ZubPCImportObserver* importObserver,
                                  ZubPCBuilderObserver* builderObserver) {
    if (!IsAttached()) return ZUBPCIMPORTER_E_NO_REPOSITORY;
    const ZubPCImporterHooks& hooks = ZubPCGetImporterHooks();
    if (!hooks.run) return ZUBPCIMPORTER_E_NOTIMPL;
    ZubPCInputBuffer* buffer = nullptr;
    HRESULT hr = CreateInputBuffer(buffer);
    if (SUCCEEDED(hr)) hr = hooks.run(importer, this, buffer, importObserver);
    if (SUCCEEDED(hr)) {
        hr = ReleaseInputBuffer(buffer, builderObserver);
        if (FAILED(hr) && builderObserver) builderObserver->AddError(hr);
        return hr;
    }
    if (builderObserver) builderObserver->AddError(ZUBPCBUILDER_E_IMPORT);
    if (buffer) {
        EraseInputBuffer(buffer);
        ReleaseInputBufferImpl(buffer);
        // What the builder had dumped goes with it, before another writer may start.
        if (GetOpenInputBufferCount() == 0) EndImport();
    }
    return hr;
}
