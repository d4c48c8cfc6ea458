#pragma once
// Result codes in the HRESULT layout. HRESULT is a 32-bit signed integer on every platform
// (`long` would be 64 bits on Linux and change what a stored or compared code means).
#include <cstdint>

using HRESULT = int32_t;

constexpr HRESULT MakeHResult(uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000Au);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);

// Generic reason numbers (the low 16 bits) that the library's own families reuse.
namespace jexreason {
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kFileNotFound = 0x0002;
constexpr uint16_t kLockFail = 0x0005;
constexpr uint16_t kOutOfMemory = 0x000E;
constexpr uint16_t kWriteFault = 0x001D;
constexpr uint16_t kReadFault = 0x001E;
constexpr uint16_t kInvalidArg = 0x0057;
constexpr uint16_t kOpenFailed = 0x006E;
constexpr uint16_t kBadName = 0x007B;
constexpr uint16_t kNotImpl = 0x4001;
constexpr uint16_t kAbort = 0x4004;
constexpr uint16_t kFail = 0x4005;
constexpr uint16_t kUnexpected = 0xFFFF;
}  // namespace jexreason

constexpr uint16_t HResultCode(HRESULT hr) { return static_cast<uint16_t>(static_cast<uint32_t>(hr) & 0xFFFFu); }
constexpr uint16_t HResultFacility(HRESULT hr) { return static_cast<uint16_t>((static_cast<uint32_t>(hr) >> 16) & 0x1FFFu); }

// Passes the first failure up unchanged.
#define ZUB_RETURN_IF_FAILED(expr)          \
    do {                                    \
        const HRESULT zub_hr_ = (expr);     \
        if (::FAILED(zub_hr_)) return zub_hr_; \
    } while (0)
