// AnsiString: a single-byte string in the system's ANSI code page (CP_ACP), the stand-in
// for the class library's string in the places the service needs it.
//
// Built from a wide string, it holds that text's ANSI form up to the first NUL; a null
// pointer gives an empty string. Characters the code page cannot represent become its
// default or best-fit character. AllocSysString turns the bytes back into a new BSTR
// through the same code page. Memory exhaustion raises std::bad_alloc. The bytes are
// wiped when the string is destroyed, since they may be a text before encryption.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::support {

class AnsiString {
public:
    AnsiString() = default;
    explicit AnsiString(const wchar_t* wide);
    // Takes the bytes as they stand (no conversion).
    explicit AnsiString(std::string&& bytes);
    ~AnsiString();
    AnsiString(const AnsiString&) = delete;
    AnsiString& operator=(const AnsiString&) = delete;

    // The bytes, zero-terminated after Length() bytes.
    const char* c_str() const { return m_bytes.c_str(); }
    std::string_view View() const { return m_bytes; }
    int32_t Length() const { return static_cast<int32_t>(m_bytes.size()); }

    // A new BSTR converted from the bytes through CP_ACP, owned by the caller (never null;
    // an empty string gives an empty allocated BSTR).
    BSTR AllocSysString() const;

private:
    std::string m_bytes;
};

}  // namespace velmora::support
