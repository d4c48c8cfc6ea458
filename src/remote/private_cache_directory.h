#pragma once
// The directory of this user's downloaded blocks inside the shared temporary directory.
#include <filesystem>
#include <string>

#include "host/hresult.h"

namespace zubremote {

// `temporaryDirectory`/zubpc-cache-<uid>, made with mode 0700 when missing. Refused when it is a
// symbolic link, not a directory or not this user's, since others could then read or replace the
// blocks; a mode that lets others in is narrowed to 0700.
HRESULT PrivateCacheDirectory(const std::string& temporaryDirectory, std::filesystem::path& out);

}  // namespace zubremote
