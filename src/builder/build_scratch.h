#pragma once
// The scratch streams of a build: the raw dump, the sorted chunks, the sorted stream and its
// duplicate-free copy, the node stream and the coverage radii of the levels of detail. A build
// removes them as it goes and its builder's destructor removes the rest; only a killed process
// leaves them behind, for the next holder of the repository's write lock to remove.
#include <string>

#include "host/hresult.h"

class ZubPCIDataRepository;

namespace zubpc::builder {

// The coverage radii of one LOD worker: this prefix, then a fresh UUID.
inline constexpr const char* kCoverageRadiiPrefix = "DEF_T_COV_RADII";

bool IsScratchStreamName(const std::string& name);
// Whether the temporary storage of `repository` holds scratch streams.
bool HasScratchStreams(ZubPCIDataRepository& repository);
// Removes them. The caller holds the repository's write lock, so no build is running. S_FALSE when
// there were none.
HRESULT RemoveScratchStreams(ZubPCIDataRepository& repository);

}  // namespace zubpc::builder
