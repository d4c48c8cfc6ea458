#include "builder/build_scratch.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "builder/octree_builder.h"
#include "core/data_repository.h"

namespace zubpc::builder {

namespace {

// `prefix` and a number: the sorted chunks, and the parts of a merge cut into key ranges.
bool IsNumberedName(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string> ScratchStreams(ZubPCIDataRepository& repository) {
    std::vector<JexUnicodeString> names;
    std::vector<std::string> scratch;
    if (FAILED(repository.ListTemporaryStreams(names))) return scratch;
    for (const JexUnicodeString& name : names) {
        std::string text = name.CastToCharPtr();
        if (IsScratchStreamName(text)) scratch.push_back(std::move(text));
    }
    return scratch;
}

}  // namespace

bool IsScratchStreamName(const std::string& name) {
    for (const char* fixed : {kRawData, kSorted, kSortedTmp, kOctreeNodes})
        if (name == fixed) return true;
    for (const std::string& prefix :
         {std::string(kSortedChunkPrefix), std::string(kRawData) + "_", std::string(kSorted) + "_",
          std::string(kSortedTmp) + "_"})
        if (IsNumberedName(name, prefix)) return true;
    return name.rfind(kCoverageRadiiPrefix, 0) == 0;
}

bool HasScratchStreams(ZubPCIDataRepository& repository) { return !ScratchStreams(repository).empty(); }

HRESULT RemoveScratchStreams(ZubPCIDataRepository& repository) {
    const std::vector<std::string> scratch = ScratchStreams(repository);
    HRESULT first = scratch.empty() ? S_FALSE : S_OK;
    for (const std::string& name : scratch) {
        const HRESULT hr = repository.RemoveTemporaryStream(JexUnicodeString(name));
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

}  // namespace zubpc::builder
