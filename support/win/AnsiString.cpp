#include "support/win/AnsiString.h"

#include "support/Wipe.h"

#include <climits>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <utility>

namespace velmora::support {

namespace {

// The Windows conversion functions count in int; longer texts cannot be converted.
int ConversionLength(size_t length) {
    if (length > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    return static_cast<int>(length);
}

// A conversion between the code page and UTF-16 fails only without memory or for
// arguments this file never passes.
[[noreturn]] void ConversionFailed() {
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) throw std::bad_alloc();
    throw std::runtime_error("conversion through the ANSI code page failed");
}

}  // namespace

AnsiString::AnsiString(const wchar_t* wide) {
    if (wide == nullptr || *wide == L'\0') return;
    const int length = ConversionLength(std::wcslen(wide));
    // Size first, then convert into exactly that much room.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) ConversionFailed();
    m_bytes.resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_ACP, 0, wide, length, &m_bytes[0], size, nullptr, nullptr) != size) {
        ConversionFailed();
    }
}

AnsiString::AnsiString(std::string&& bytes) : m_bytes(std::move(bytes)) { ConversionLength(m_bytes.size()); }

AnsiString::~AnsiString() { WipeBytes(m_bytes.data(), m_bytes.size()); }

BSTR AnsiString::AllocSysString() const {
    const int length = ConversionLength(m_bytes.size());
    int size = 0;
    if (length > 0) {
        size = MultiByteToWideChar(CP_ACP, 0, m_bytes.data(), length, nullptr, 0);
        if (size <= 0) ConversionFailed();
    }
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(size));
    if (result == nullptr) throw std::bad_alloc();
    if (size > 0 && MultiByteToWideChar(CP_ACP, 0, m_bytes.data(), length, result, size) != size) {
        const DWORD error = GetLastError();
        SysFreeString(result);
        SetLastError(error);
        ConversionFailed();
    }
    result[size] = L'\0';
    return result;
}

}  // namespace velmora::support
