#pragma once
// Shared pieces of the build-phase tests: point records, a repository that fails on request, and
// a run of the phases in the driver's order.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "builder/build_sizing.h"
#include "builder/octree_builder.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace octbuild_test {

// A stream whose writes fail from a given byte on (a full disk or a broken volume).
class FailingStream : public ZubPCStream {
public:
    FailingStream(ZubPCStream* inner, uint64_t failFrom) : m_inner(inner), m_failFrom(failFrom) {}
    HRESULT SeekRelative(int64_t d) override { return m_inner->SeekRelative(d); }
    int64_t Tell() override { return m_inner->Tell(); }
    HRESULT Seek(uint64_t o) override { return m_inner->Seek(o); }
    int64_t GetOffset() override { return m_inner->GetOffset(); }
    int64_t Read(void* b, uint64_t n) override { return m_inner->Read(b, n); }
    bool IsMemoryMapped() override { return false; }
    int64_t MapView(const char** d, uint64_t n) override { return -1; }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    int64_t GetLine(char* b, uint64_t n, char d) override { return m_inner->GetLine(b, n, d); }
    JexUnicodeString GetPath() override { return m_inner->GetPath(); }
    bool IsOpen() override { return m_inner->IsOpen(); }
    HRESULT Open() override { return m_inner->Open(); }
    HRESULT Close() override { return m_inner->Close(); }
    int64_t Write(const void* data, uint64_t n) override {
        if (m_written + n <= m_failFrom) {
            m_written += n;
            return m_inner->Write(data, n);
        }
        const uint64_t part = m_failFrom - m_written;  // the bytes that still fit
        m_written = m_failFrom;
        return part ? m_inner->Write(data, part) : -1;
    }
    HRESULT Flush() override { return m_inner->Flush(); }
    HRESULT Truncate() override { return m_inner->Truncate(); }
    HRESULT CheckDiskSpace(uint64_t b) override { return m_inner->CheckDiskSpace(b); }

private:
    std::unique_ptr<ZubPCStream> m_inner;
    uint64_t m_written = 0;
    uint64_t m_failFrom;
};

// A local repository that can refuse to make one stream, fail the writes of one stream, or fail the
// disk-space check after a number of successful checks.
class FaultyRepository : public ZubPCLocalDataRepository {
public:
    using ZubPCLocalDataRepository::ZubPCLocalDataRepository;
    using ZubPCDataRepository::CreateTemporaryOutputStream;

    ZubPCStream* CreateTemporaryOutputStream(const JexUnicodeString& name) override {
        if (name.CastToCharPtr() == refuseCreating) return nullptr;
        ZubPCStream* s = ZubPCLocalDataRepository::CreateTemporaryOutputStream(name);
        if (s && name.CastToCharPtr() == failWritesOf) return new FailingStream(s, failFromByte);
        return s;
    }
    HRESULT CheckDiskSpace(uint64_t bytes) const override {
        if (diskChecksBeforeFull >= 0 && diskChecks.fetch_add(1) >= diskChecksBeforeFull) return ZUBPCREPOSITORY_E_OUTOFDISK;
        return ZubPCLocalDataRepository::CheckDiskSpace(bytes);
    }

    std::string refuseCreating;  // a stream that cannot be made
    std::string failWritesOf;
    uint64_t failFromByte = 0;
    int diskChecksBeforeFull = -1;
    mutable std::atomic<int> diskChecks{0};
};

// Records of [position (three T), u32 colour, u32 id].
template <typename T>
struct Cloud {
    static constexpr uint32_t kRecordSize = 3 * sizeof(T) + 8;
    std::vector<char> bytes;
    uint64_t Count() const { return bytes.size() / kRecordSize; }
    void Add(T x, T y, T z, uint32_t colour) {
        const size_t at = bytes.size();
        bytes.resize(at + kRecordSize);
        const T p[3] = {x, y, z};
        const auto id = static_cast<uint32_t>(at / kRecordSize);
        std::memcpy(bytes.data() + at, p, sizeof(p));
        std::memcpy(bytes.data() + at + 3 * sizeof(T), &colour, 4);
        std::memcpy(bytes.data() + at + 3 * sizeof(T) + 4, &id, 4);
    }
};

// Everything a test needs to run the phases on one repository.
template <typename T>
class PhaseRun {
public:
    // Over a repository of its own, or over `external` (a cloud's).
    explicit PhaseRun(ZubPCIDataRepository* external = nullptr) {
        layout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
        layout.RegisterMetaData("DEF_COLOR", 4);
        layout.RegisterMetaData("ID", 4);
        repository = std::make_unique<FaultyRepository>(JexUnicodeString(dir.path().string()), false);
        repo = external ? external : repository.get();
        builder = std::make_unique<ZubPCOctreeBuilder<T>>(&layout, repo);
    }

    // Gives the builder a cloud's settings, so that it holds the records in memory while their
    // budget allows.
    void HoldInMemory(uint64_t maxBuilderBytes) {
        settings.SetMaxBuilderBytes(maxBuilderBytes);
        builder->UseSettings(&settings);
    }

    // Intake, parameters, Morton frame and sizing.
    HRESULT Prepare(const Cloud<T>& cloud, uint64_t maxBuilderBytes, const ZubPCBuildParameters& parameters,
                    unsigned processors = 1) {
        ZUB_RETURN_IF_FAILED(AppendAll(cloud));
        ZUB_RETURN_IF_FAILED(builder->PrepareBuild(parameters));
        ZUB_RETURN_IF_FAILED(builder->RefitMorton());
        return ComputeBuildSizing(builder->GetRecordSize(), builder->GetPointCount(), maxBuilderBytes, processors,
                                  sizing);
    }
    // The cloud's records in one call, or in calls of `appendBatchRecords` as an importer makes them.
    HRESULT AppendAll(const Cloud<T>& cloud) {
        const uint64_t total = cloud.bytes.size();
        if (appendBatchRecords == 0) return builder->Append(cloud.bytes.data(), total, true);
        const uint64_t batch = appendBatchRecords * Cloud<T>::kRecordSize;
        for (uint64_t at = 0; at < total; at += batch)
            ZUB_RETURN_IF_FAILED(builder->Append(cloud.bytes.data() + at, std::min(batch, total - at), false));
        return builder->Append(nullptr, 0, true);
    }
    // Chunk sort and merge; the chunk streams are removed afterwards as the driver does.
    HRESULT SortAndMerge(uint32_t threads) {
        ZUB_RETURN_IF_FAILED(builder->SortChunks(sizing.chunkCount, sizing.pointsPerChunk, sizing.lastChunkPoints, threads));
        const HRESULT hr = builder->MergeChunks(sizing.budget, sizing.chunkCount, sizing.lastChunkPoints, sizing.pointsPerChunk);
        for (uint32_t n = 0; n < sizing.chunkCount; ++n)
            repo->RemoveTemporaryStream(JexUnicodeString(std::string("T_SORTED_") + std::to_string(n)));
        return hr;
    }
    HRESULT RemoveDuplicates(uint64_t batchPoints) {
        uint64_t kept = 0;
        ZUB_RETURN_IF_FAILED(builder->RemoveDuplicatePoints(batchPoints, kept));
        if (!builder->BuildsInMemory()) {  // held records have no "SORTED" to replace
            ZUB_RETURN_IF_FAILED(repo->RemoveTemporaryStream(JexUnicodeString("SORTED")));
            ZUB_RETURN_IF_FAILED(repo->RenameTemporaryStream(JexUnicodeString("SORTED_TMP"), JexUnicodeString("SORTED")));
        }
        builder->SetPointCount(kept);
        return S_OK;
    }
    // Subdivision and columns, each followed by the driver's removal.
    HRESULT Subdivide() {
        HRESULT hr = builder->BuildNodes(nodesBudget);
        builder->ReleaseSubdivisionStreams();
        ZUB_RETURN_IF_FAILED(hr);
        hr = builder->WriteMetaDataColumns(sizing.budget);
        repo->RemoveTemporaryStream(JexUnicodeString("SORTED"));
        return hr;
    }
    // The same and the accelerator table.
    HRESULT BuildTree(ZubPCPointMoments* moments = nullptr) {
        ZUB_RETURN_IF_FAILED(Subdivide());
        const HRESULT hr = builder->WriteAcceleratorTable(moments);
        repo->RemoveTemporaryStream(JexUnicodeString("tmp_OCTREE_NODES"));
        return hr;
    }
    HRESULT RunAll(const Cloud<T>& cloud, uint64_t maxBuilderBytes, const ZubPCBuildParameters& parameters,
                   uint32_t threads, bool removeDuplicates) {
        ZUB_RETURN_IF_FAILED(Prepare(cloud, maxBuilderBytes, parameters));
        ZUB_RETURN_IF_FAILED(SortAndMerge(threads));
        if (removeDuplicates) ZUB_RETURN_IF_FAILED(RemoveDuplicates(sizing.pointsPerChunk));
        return BuildTree();
    }

    std::vector<char> ReadStream(const std::string& name, bool temporary) {
        std::unique_ptr<ZubPCInputStream> in(temporary ? repo->CreateTemporaryInputStream(JexUnicodeString(name))
                                                       : repo->CreateInputStream(JexUnicodeString(name)));
        std::vector<char> out;
        if (!in) return out;
        out.resize(in->GetSize());
        if (!out.empty() && in->Read(out.data(), out.size()) != static_cast<int64_t>(out.size())) out.clear();
        return out;
    }
    // "SORTED" from its start, through every part that the merge wrote it in.
    std::vector<char> ReadSorted() {
        std::vector<char> out;
        for (uint32_t p = 0; p < builder->GetSortedParts(); ++p) {
            const std::vector<char> part = ReadStream(p ? "SORTED_" + std::to_string(p) : "SORTED", true);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    bool HasTemporary(const std::string& name) { return repo->IsTemporaryStream(JexUnicodeString(name)) == 1; }

    zubtest::TempDir dir;
    ZubPointCloudSettings settings;
    ZubPCMetaDataInfo layout;
    std::unique_ptr<FaultyRepository> repository;
    ZubPCIDataRepository* repo;  // the repository the phases run on
    std::unique_ptr<ZubPCOctreeBuilder<T>> builder;
    ZubPCBuildSizing sizing;
    uint64_t appendBatchRecords = 0;  // records per Append call of the intake, 0 for all at once
    uint64_t nodesBudget = 0;  // the subdivision's budget: 0 for the single pass over "SORTED"
};

}  // namespace octbuild_test
