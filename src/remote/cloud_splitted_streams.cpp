#include "remote/cloud_splitted_streams.h"

#include <system_error>

#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "remote/storage_results.h"

namespace fs = std::filesystem;

namespace zubremote {

template <class Base>
CloudBlockStream<Base>::CloudBlockStream(ZubPCCloudSplittedStorageWithCache& storage, JexUnicodeString name,
                                         fs::path directory, uint64_t blockBytes)
    : Base(std::move(directory), blockBytes), m_storage(storage), m_name(std::move(name)) {}

template <class Base>
int64_t CloudBlockStream<Base>::Read(void* buffer, uint64_t n) {
    return m_pending.active ? -1 : Base::Read(buffer, n);
}

template <class Base>
int64_t CloudBlockStream<Base>::GetLine(char* buffer, uint64_t n, char delimiter) {
    return m_pending.active ? -1 : Base::GetLine(buffer, n, delimiter);
}

template <class Base>
HRESULT CloudBlockStream<Base>::Seek(uint64_t offset) {
    return m_pending.active ? ZUBPCSTREAM_E_ASYNC_PENDING : Base::Seek(offset);
}

template <class Base>
HRESULT CloudBlockStream<Base>::SeekRelative(int64_t delta) {
    return m_pending.active ? ZUBPCSTREAM_E_ASYNC_PENDING : Base::SeekRelative(delta);
}

template <class Base>
HRESULT CloudBlockStream<Base>::Open() {
    return m_pending.active ? ZUBPCSTREAM_E_ASYNC_PENDING : Base::Open();
}

template <class Base>
HRESULT CloudBlockStream<Base>::Close() {
    return m_pending.active ? ZUBPCSTREAM_E_ASYNC_PENDING : Base::Close();
}

template <class Base>
HRESULT CloudBlockStream<Base>::ReadAsync(uint64_t n, void* buffer, uint64_t* count) {
    if (m_pending.active) return ZUBPCSTREAM_E_ASYNC_PENDING;
    if (!buffer) return ZUBPCSTREAM_E_READ_FAIL;
    if (n == 0) return S_FALSE;
    const uint64_t blockBytes = this->blockBytes();
    // A stream not opened yet stands at the start of its current block.
    const int64_t position = this->IsOpen() ? this->GetOffset() : static_cast<int64_t>(this->currentBlock() * blockBytes);
    if (position < 0 || blockBytes == 0) return ZUBPCSTREAM_E_READ_FAIL;
    const uint64_t p = static_cast<uint64_t>(position);
    const uint64_t end = n - 1 > UINT64_MAX - p ? UINT64_MAX : p + n - 1;
    PendingRead pending;
    const HRESULT hr = m_storage.AsyncDownloadBlocks(m_name, p / blockBytes, end / blockBytes + 1, pending.downloads);
    if (FAILED(hr)) return hr;
    pending.active = true;
    pending.size = n;
    pending.buffer = buffer;
    pending.count = count;
    m_pending = std::move(pending);
    return S_OK;
}

template <class Base>
HRESULT CloudBlockStream<Base>::WaitForReadAsync() {
    if (!m_pending.active) return ZUBPCSTREAM_E_UNEXPECTED;
    PendingRead pending = std::move(m_pending);
    m_pending = PendingRead{};
    ZUB_RETURN_IF_FAILED(m_storage.WaitForBlocks(m_name, pending.downloads));
    const int64_t read = Base::Read(pending.buffer, pending.size);
    if (read < 0) return ZUBPCSTREAM_E_READ_FAIL;
    if (pending.count) {
        *pending.count = static_cast<uint64_t>(read);
        return S_OK;
    }
    return static_cast<uint64_t>(read) == pending.size ? S_OK : ZUBPCSTREAM_E_READ_FAIL;
}

template class CloudBlockStream<ZubPCSplittedFileInputStream>;
template class CloudBlockStream<ZubPCSplittedFileOutputStream>;

}  // namespace zubremote

// ---- input stream ----

HRESULT ZubPCCloudSplittedInputStream::Initialize() {
    const HRESULT hr = Storage().InitializeBlocks(Name());
    return hr == S_FALSE ? ZUBPCSTREAM_E_FILE_NOT_FOUND : hr;
}

bool ZubPCCloudSplittedInputStream::BlockFileExists(uint64_t index) {
    uint64_t count = 0;
    return SUCCEEDED(Storage().GetBlockCount(Name(), count)) && index < count;
}

HRESULT ZubPCCloudSplittedInputStream::OpenBlock() {
    const HRESULT hr = Storage().DownloadBlock(Name(), currentBlock());
    if (hr == S_FALSE) return ZUBPCSTREAM_E_BLOCK_FAIL;
    ZUB_RETURN_IF_FAILED(hr);
    return ZubPCSplittedFileInputStream::OpenBlock();
}

uint64_t ZubPCCloudSplittedInputStream::GetSize() {
    uint64_t size = 0;
    return Storage().GetKnownSize(Name(), size) ? size : 0;
}

// ---- output stream ----

ZubPCCloudSplittedOutputStream::~ZubPCCloudSplittedOutputStream() {
    if (SUCCEEDED(Flush())) ZubPCSplittedFileInputStream::Close();
}

HRESULT ZubPCCloudSplittedOutputStream::Initialize() {
    const HRESULT hr = Storage().InitializeBlocks(Name());
    if (hr != S_FALSE) return hr;
    if (Storage().IsReadOnly()) return ZUBPCSTREAM_E_FILE_NOT_FOUND;
    // A new file: blocks of an earlier file of that name in the cache are not part of it.
    std::error_code ec;
    for (fs::directory_iterator it(directory(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removeEc;
        if (zubpc::IsBlockFileName(it->path().filename())) fs::remove(it->path(), removeEc);
    }
    return hr;
}

bool ZubPCCloudSplittedOutputStream::BlockFileExists(uint64_t index) {
    uint64_t count = 0;
    Storage().GetBlockCount(Name(), count);
    return index < count || m_dirty.count(index) > 0;
}

HRESULT ZubPCCloudSplittedOutputStream::OpenBlock() {
    const HRESULT hr = Storage().DownloadBlock(Name(), currentBlock());
    ZUB_RETURN_IF_FAILED(hr);
    // A block beyond the file is new: only a writable storage makes one.
    if (hr == S_FALSE && Storage().IsReadOnly()) return ZUBPCSTREAM_E_BLOCK_FAIL;
    return ZubPCSplittedFileOutputStream::OpenBlock();
}

uint64_t ZubPCCloudSplittedOutputStream::GetSize() {
    uint64_t size = 0;
    if (!Storage().GetKnownSize(Name(), size)) return ZubPCSplittedFileOutputStream::GetSize();
    // Blocks written since the last upload may have made the file longer.
    for (const uint64_t block : m_dirty) {
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(zubpc::GetBlockFilePath(directory(), block), ec);
        if (!ec) size = std::max<uint64_t>(size, block * blockBytes() + bytes);
    }
    return size;
}

int64_t ZubPCCloudSplittedOutputStream::Write(const void* data, uint64_t n) {
    if (ReadPending() || Storage().IsReadOnly()) return -1;
    if (n == 0) return 0;
    if (!IsOpen() && FAILED(OpenBlock())) return -1;
    const int64_t position = GetOffset();
    if (position < 0) return -1;
    const int64_t written = ZubPCSplittedFileOutputStream::Write(data, n);
    if (written < 1) return written;
    const uint64_t p = static_cast<uint64_t>(position);
    for (uint64_t block = p / blockBytes(); block <= (p + static_cast<uint64_t>(written) - 1) / blockBytes(); ++block)
        m_dirty.insert(block);
    return written;
}

HRESULT ZubPCCloudSplittedOutputStream::Flush() {
    ZUB_RETURN_IF_FAILED(ZubPCSplittedFileOutputStream::Flush());
    if (m_dirty.empty()) return S_OK;
    ZUB_RETURN_IF_FAILED(Storage().UploadBlocks(Name(), m_dirty));
    m_dirty.clear();
    return S_OK;
}

HRESULT ZubPCCloudSplittedOutputStream::Close() {
    if (ReadPending()) return ZUBPCSTREAM_E_ASYNC_PENDING;
    ZUB_RETURN_IF_FAILED(Flush());
    return ZubPCSplittedFileInputStream::Close();
}

HRESULT ZubPCCloudSplittedOutputStream::Truncate() {
    if (ReadPending()) return ZUBPCSTREAM_E_ASYNC_PENDING;
    if (Storage().IsReadOnly()) return ZUBPCSTREAM_E_NOTIMPL;
    ZubPCSplittedFileInputStream::Close();
    m_dirty.clear();
    const HRESULT removed = Storage().RemoveFile(Name());
    if (FAILED(removed) && removed != ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND) return removed;
    if (!zubremote::EnsurePlainDirectory(directory())) return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    ZUB_RETURN_IF_FAILED(Initialize());
    return ZubPCSplittedFileOutputStream::Truncate();
}
