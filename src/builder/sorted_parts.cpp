#include "builder/sorted_parts.h"

#include <algorithm>

#include "builder/build_stream_io.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/streams.h"

using namespace zubpc::builder;

HRESULT ZubPCSortedParts::Open(ZubPCIDataRepository& repository, const char* name, uint32_t parts) {
    m_parts.clear();
    m_left.clear();
    m_current = 0;
    for (uint32_t p = 0; p < std::max(parts, 1u); ++p) {
        m_parts.emplace_back(repository.CreateTemporaryInputStream(PartName(name, p)));
        if (!m_parts.back()) return ZUBPCBUILDER_E_OPEN_FAIL;
        m_left.push_back(m_parts.back()->GetSize());
    }
    return S_OK;
}

HRESULT ZubPCSortedParts::Read(void* out, uint64_t bytes) {
    auto* at = static_cast<char*>(out);
    while (bytes) {
        while (m_current < m_parts.size() && m_left[m_current] == 0) ++m_current;
        if (m_current == m_parts.size()) return ZUBPCBUILDER_E_READ_FAIL;
        const uint64_t n = std::min(bytes, m_left[m_current]);
        ZUB_RETURN_IF_FAILED(ReadAll(*m_parts[m_current], at, n));
        m_left[m_current] -= n;
        at += n;
        bytes -= n;
    }
    return S_OK;
}

HRESULT ZubPCSortedParts::Skip(uint64_t bytes) {
    while (bytes) {
        while (m_current < m_parts.size() && m_left[m_current] == 0) ++m_current;
        if (m_current == m_parts.size()) return ZUBPCBUILDER_E_READ_FAIL;
        const uint64_t n = std::min(bytes, m_left[m_current]);
        ZUB_RETURN_IF_FAILED(m_parts[m_current]->SeekRelative(static_cast<int64_t>(n)));
        m_left[m_current] -= n;
        bytes -= n;
    }
    return S_OK;
}
