#include "update/interleaved_writer.h"

#include <algorithm>
#include <cstring>

#include "core/data_repository.h"
#include "core/streams.h"
#include "host/unicode_string.h"
#include "host/uuid.h"

ZubPCUpdInterleavedWriter::ZubPCUpdInterleavedWriter(uint32_t recordStride, uint64_t capacity,
                                                     ZubPCIDataRepository* repository, const char* prefix)
    : m_name(std::string(prefix ? prefix : "") + JexUuid().ToString()),
      m_repository(repository),
      m_capacity(std::max<uint64_t>(capacity, 1)),
      m_stride(recordStride) {
    m_buffer.assign(m_capacity * m_stride, 0);
    m_cursor = m_buffer.data();
    if (!m_repository) return;
    m_stream.reset(m_repository->CreateTemporaryStream(JexUnicodeString(m_name)));
    if (m_stream && m_stream->Seek(0) != S_OK) {
        // The file may exist although it cannot be used: it goes with the stream.
        m_stream.reset();
        m_repository->RemoveTemporaryStream(JexUnicodeString(m_name));
    }
}

ZubPCUpdInterleavedWriter::~ZubPCUpdInterleavedWriter() {
    if (!m_stream) return;
    Flush();
    m_stream.reset();
    if (m_flushed + m_buffered == 0) m_repository->RemoveTemporaryStream(JexUnicodeString(m_name));
}

char* ZubPCUpdInterleavedWriter::CopyRecord(const char* record) {
    if (m_stride) std::memcpy(m_cursor, record, m_stride);
    return m_cursor;
}

char* ZubPCUpdInterleavedWriter::MapRecord(const char* record, const std::vector<Field>& fields) {
    uint64_t at = 0;
    for (const Field& f : fields) {
        if (at + f.size > m_stride) return nullptr;
        if (f.mapped)
            std::memcpy(m_cursor + at, record + f.offset, f.size);
        else
            std::memset(m_cursor + at, 0, f.size);
        at += f.size;
    }
    return at == m_stride ? m_cursor : nullptr;
}

bool ZubPCUpdInterleavedWriter::Advance() {
    if (m_buffered >= m_capacity) return false;
    ++m_buffered;
    if (m_buffered == m_capacity) return Flush();
    m_cursor += m_stride;
    return true;
}

bool ZubPCUpdInterleavedWriter::Flush() {
    if (!m_repository || !m_stream || m_buffered == 0) return false;
    const uint64_t bytes = uint64_t{m_stride} * m_buffered;
    if (FAILED(m_repository->CheckDiskSpace(bytes))) return false;
    if (m_stream->Write(m_buffer.data(), bytes) != static_cast<int64_t>(bytes)) return false;
    m_flushed += m_buffered;
    m_buffered = 0;
    m_cursor = m_buffer.data();
    return true;
}

// ---- ZubPCUpdInterleavedWriters ----

ZubPCUpdInterleavedWriters::ZubPCUpdInterleavedWriters(ZubPCIDataRepository* repository, uint64_t capacity,
                                                       uint32_t recordStride)
    : m_repository(repository), m_capacity(capacity), m_stride(recordStride) {}

ZubPCUpdInterleavedWriters::~ZubPCUpdInterleavedWriters() = default;

uint64_t ZubPCUpdInterleavedWriters::CapacityFor(uint32_t maxLeafPoints, uint64_t maxBytes, uint32_t recordStride) {
    const uint64_t byBytes = recordStride ? maxBytes / recordStride : maxBytes;
    return std::max<uint64_t>(std::min<uint64_t>(maxLeafPoints, byBytes), 1);
}

ZubPCUpdInterleavedWriter& ZubPCUpdInterleavedWriters::Local(bool& created) {
    std::unique_ptr<ZubPCUpdInterleavedWriter>& w = m_writers.local();
    created = !w;
    if (created) {
        w = std::make_unique<ZubPCUpdInterleavedWriter>(m_stride, m_capacity, m_repository);
        std::lock_guard lock(m_namesMutex);
        m_names.push_back(w->GetName());
    }
    return *w;
}

void ZubPCUpdInterleavedWriters::DestroyWriters() {
    for (auto& w : m_writers) w.reset();
    m_writers.clear();
}

std::vector<std::string> ZubPCUpdInterleavedWriters::GetStreamNames() const {
    std::lock_guard lock(m_namesMutex);
    return m_names;
}

HRESULT ZubPCUpdInterleavedWriters::RemoveStreams() {
    DestroyWriters();
    if (!m_repository) return S_OK;
    HRESULT first = S_OK;
    std::lock_guard lock(m_namesMutex);
    std::vector<std::string> left;  // names whose removal failed, for another attempt
    for (const std::string& name : m_names) {
        const JexUnicodeString text(name);
        if (m_repository->IsTemporaryStream(text) != S_FALSE) continue;  // S_FALSE (1): it exists
        const HRESULT hr = m_repository->RemoveTemporaryStream(text);
        if (FAILED(hr)) {
            left.push_back(name);
            if (SUCCEEDED(first)) first = hr;
        }
    }
    m_names = std::move(left);
    return first;
}
