#include "builder/raw_dump.h"

#include <algorithm>
#include <system_error>

#include "builder/build_stream_io.h"
#include "builder/octree_builder.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/streams.h"

using namespace zubpc::builder;

ZubPCRawDump::~ZubPCRawDump() { (void)Wait(); }

void ZubPCRawDump::Configure(ZubPCIDataRepository* repository, uint32_t parts) {
    if (Begun()) return;
    m_repository = repository;
    m_parts = std::max<uint32_t>(1, parts);
}

HRESULT ZubPCRawDump::Begin() {
    if (Begun()) return S_OK;
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    for (uint32_t p = 0; p < m_parts; ++p) {
        m_outputs.emplace_back(m_repository->CreateTemporaryStream(PartName(kRawData, p)));
        if (!m_outputs.back()) {
            Remove();
            return ZUBPCBUILDER_E_OPEN_FAIL;
        }
    }
    m_writes.resize(m_parts);
    m_pending.resize(m_parts);
    m_partBytes.assign(m_parts, 0);
    return S_OK;
}

HRESULT ZubPCRawDump::NextPart(uint32_t& part) {
    ZUB_RETURN_IF_FAILED(Begin());
    part = m_next;
    if (m_writes[part].valid()) ZUB_RETURN_IF_FAILED(m_writes[part].get());
    return m_outputs[part] ? S_OK : ZUBPCBUILDER_E_WRITE_FAIL;  // not after Finish
}

void ZubPCRawDump::AddSegment(uint32_t part, uint64_t bytes) {
    m_segments.push_back({m_bytes, bytes, part, m_partBytes[part]});
    m_partBytes[part] += bytes;
    m_bytes += bytes;
    m_next = (m_next + 1) % m_parts;
}

HRESULT ZubPCRawDump::Write(const char* data, uint64_t bytes) {
    if (bytes == 0) return Begin();
    uint32_t part = 0;
    ZUB_RETURN_IF_FAILED(NextPart(part));
    ZUB_RETURN_IF_FAILED(WriteAll(*m_outputs[part], data, bytes, ZUBPCBUILDER_E_WRITE_FAIL));
    AddSegment(part, bytes);
    return S_OK;
}

HRESULT ZubPCRawDump::WriteBehind(std::vector<char>& buffer) {
    if (buffer.empty()) return Begin();
    uint32_t part = 0;
    ZUB_RETURN_IF_FAILED(NextPart(part));
    std::vector<char>& pending = m_pending[part];
    pending.swap(buffer);
    buffer.clear();  // the written one's allocation is kept for the next records
    ZubPCStream& out = *m_outputs[part];
    try {
        m_writes[part] = std::async(std::launch::async, [&out, &pending] {
            return WriteAll(out, pending.data(), pending.size(), ZUBPCBUILDER_E_WRITE_FAIL);
        });
    } catch (const std::system_error&) {  // no thread to be had: written here
        ZUB_RETURN_IF_FAILED(WriteAll(out, pending.data(), pending.size(), ZUBPCBUILDER_E_WRITE_FAIL));
    }
    AddSegment(part, pending.size());
    return S_OK;
}

HRESULT ZubPCRawDump::WriteBlocks(const std::vector<Block>& blocks) {
    ZUB_RETURN_IF_FAILED(Wait());
    ZUB_RETURN_IF_FAILED(Begin());
    for (const auto& out : m_outputs)
        if (!out) return ZUBPCBUILDER_E_WRITE_FAIL;  // not after Finish
    // Block i goes to the part of segment i; each part writes its blocks in order.
    std::vector<std::vector<const Block*>> byPart(m_parts);
    const uint32_t first = m_next;
    for (size_t i = 0; i < blocks.size(); ++i) byPart[(first + i) % m_parts].push_back(&blocks[i]);
    auto writePart = [this](uint32_t part, const std::vector<const Block*>& mine) {
        for (const Block* b : mine) ZUB_RETURN_IF_FAILED(WriteAll(*m_outputs[part], b->data, b->bytes, ZUBPCBUILDER_E_WRITE_FAIL));
        return S_OK;
    };
    HRESULT result = S_OK;
    for (uint32_t p = 0; p < m_parts; ++p) {
        if (byPart[p].empty()) continue;
        try {
            m_writes[p] = std::async(std::launch::async, writePart, p, std::cref(byPart[p]));
        } catch (const std::system_error&) {
            const HRESULT hr = writePart(p, byPart[p]);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
    }
    const HRESULT waited = Wait();
    ZUB_RETURN_IF_FAILED(result);
    ZUB_RETURN_IF_FAILED(waited);
    for (size_t i = 0; i < blocks.size(); ++i) AddSegment(m_next, blocks[i].bytes);
    return S_OK;
}

HRESULT ZubPCRawDump::Wait() {
    HRESULT first = S_OK;
    for (auto& write : m_writes) {
        if (!write.valid()) continue;
        const HRESULT hr = write.get();
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

HRESULT ZubPCRawDump::Finish() {
    ZUB_RETURN_IF_FAILED(Wait());
    for (auto& out : m_outputs)
        if (out) ZUB_RETURN_IF_FAILED(FlushAll(*out, ZUBPCBUILDER_E_WRITE_FAIL));
    for (auto& out : m_outputs) out.reset();  // closed; Begun() holds on
    return S_OK;
}

void ZubPCRawDump::Close() {
    (void)Wait();
    m_outputs.clear();
}

void ZubPCRawDump::Remove() {
    Close();
    if (m_repository)
        for (uint32_t p = 0; p < m_parts; ++p) m_repository->RemoveTemporaryStream(PartName(kRawData, p));
    m_writes.clear();
    m_pending.clear();
    m_partBytes.clear();
    m_segments.clear();
    m_bytes = 0;
    m_next = 0;
}

void ZubPCRawDump::ReleaseBuffers() {
    (void)Wait();
    for (auto& pending : m_pending) std::vector<char>().swap(pending);
}

ZubPCRawDump::Reader::Reader(const ZubPCRawDump& dump) : m_dump(dump), m_inputs(dump.m_parts) {}

ZubPCRawDump::Reader::~Reader() = default;

HRESULT ZubPCRawDump::Reader::Read(uint64_t offset, uint64_t bytes, char* out) {
    if (bytes == 0) return S_OK;
    if (offset > m_dump.m_bytes || bytes > m_dump.m_bytes - offset) return ZUBPCBUILDER_E_READ_FAIL;
    const auto& segments = m_dump.m_segments;
    // The last segment that starts at or before `offset`.
    auto at = std::upper_bound(segments.begin(), segments.end(), offset,
                               [](uint64_t o, const Segment& s) { return o < s.start; });
    for (--at; bytes > 0; ++at) {
        const uint64_t within = offset - at->start;
        const uint64_t n = std::min(bytes, at->bytes - within);
        std::unique_ptr<ZubPCInputStream>& in = m_inputs[at->part];
        if (!in) in.reset(m_dump.m_repository->CreateTemporaryInputStream(PartName(kRawData, at->part)));
        if (!in) return ZUBPCBUILDER_E_OPEN_FAIL;
        if (FAILED(in->Seek(at->partOffset + within))) return ZUBPCBUILDER_E_READ_FAIL;
        ZUB_RETURN_IF_FAILED(ReadAll(*in, out, n));
        out += n;
        offset += n;
        bytes -= n;
    }
    return S_OK;
}
