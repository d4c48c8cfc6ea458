#pragma once
// "SORTED" read from its start as one stream, when the merge wrote it in parts ("SORTED",
// "SORTED_1", ...): the parts one after another hold the records in the order of one stream.
#include <cstdint>
#include <memory>
#include <vector>

#include "host/hresult.h"

class ZubPCIDataRepository;
class ZubPCInputStream;

class ZubPCSortedParts {
public:
    // Opens the `parts` parts of the temporary stream `name`; ZUBPCBUILDER_E_OPEN_FAIL when one is
    // missing.
    HRESULT Open(ZubPCIDataRepository& repository, const char* name, uint32_t parts);
    // Exactly `bytes` bytes; ZUBPCBUILDER_E_READ_FAIL when the parts end before.
    HRESULT Read(void* out, uint64_t bytes);
    // Passes over `bytes` bytes.
    HRESULT Skip(uint64_t bytes);

private:
    std::vector<std::unique_ptr<ZubPCInputStream>> m_parts;
    std::vector<uint64_t> m_left;  // bytes of each part not read yet
    size_t m_current = 0;
};
