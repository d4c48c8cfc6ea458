#pragma once
// Whole-block reads and writes of the build's streams: a block that comes back short is the
// caller's failure code, never a partial success.
#include <cstdint>
#include <string>

#include "core/result_codes.h"
#include "core/streams.h"
#include "host/unicode_string.h"

namespace zubpc::builder {

inline HRESULT ReadAll(ZubPCInputStream& stream, void* buffer, uint64_t bytes) {
    if (bytes == 0) return S_OK;
    const int64_t got = stream.Read(buffer, bytes);
    return got >= 0 && static_cast<uint64_t>(got) == bytes ? S_OK : ZUBPCBUILDER_E_READ_FAIL;
}

inline HRESULT WriteAll(ZubPCStream& stream, const void* data, uint64_t bytes, HRESULT shortWrite) {
    if (bytes == 0) return S_OK;
    const int64_t put = stream.Write(data, bytes);
    return put >= 0 && static_cast<uint64_t>(put) == bytes ? S_OK : shortWrite;
}

// Flushes a stream that is about to be released, so that a failure of its last bytes is seen.
inline HRESULT FlushAll(ZubPCStream& stream, HRESULT failure) { return FAILED(stream.Flush()) ? failure : S_OK; }

// A stream name followed by a number: "T_SORTED_3".
inline JexUnicodeString NumberedName(const char* prefix, uint64_t number) {
    return JexUnicodeString(std::string(prefix) + std::to_string(number));
}

// Part `part` of a stream that a merge wrote in parts: the stream's own name for the first part,
// the name, "_" and the number for the others ("SORTED", "SORTED_1", ...).
inline JexUnicodeString PartName(const char* name, uint32_t part) {
    return part == 0 ? JexUnicodeString(name) : JexUnicodeString(std::string(name) + "_" + std::to_string(part));
}

}  // namespace zubpc::builder
