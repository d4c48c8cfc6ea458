#pragma once
// How the cloud storages combine the answer of their local side with the answer of the service.
#include "core/result_codes.h"

namespace zubremote {

constexpr bool IsNotFound(HRESULT hr) { return FAILED(hr) && HResultCode(hr) == jexreason::kFileNotFound; }

// Not found on both sides is not found; not found on one side counts as nothing to do there; a
// failure of the service comes first, then the local answer.
constexpr HRESULT CombineResults(HRESULT local, HRESULT remote) {
    if (IsNotFound(local) && IsNotFound(remote)) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
    if (IsNotFound(local)) local = S_FALSE;
    if (IsNotFound(remote)) remote = S_FALSE;
    return FAILED(remote) ? remote : local;
}

}  // namespace zubremote
