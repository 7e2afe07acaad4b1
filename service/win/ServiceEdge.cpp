// The COM edge of the text service: argument checks, the module-state guard, the ANSI
// conversions and the key, in the order of the methods: the input is converted, its
// length checked and (Decrypt) decoded before the key is read, so a text that is refused
// is refused the same way with or without a key.
//
// Nothing here raises a C++ exception or uses a container that could: under exhausted
// memory the statically linked runtime would need per-thread exception data first, and
// fails by aborting the process when that cannot be allocated. Encrypt converts into a
// buffer on its frame (its input is limited to the working buffer); Decrypt's input takes
// one malloc of its exact size; the codec's buffers and the returned BSTR are the others.
//
// A text whose units are all below U+0080, and bytes all below 0x80, are copied instead of
// converted (AsciiText.h): the same bytes, characters, limits and allocations as the
// platform's conversion gives them; only other texts pay for WideCharToMultiByte and
// MultiByteToWideChar.
#include "service/win/ServiceEdge.h"

#include <climits>
#include <cstdlib>

#include "service/TextCipher.h"
#include "service/win/AsciiText.h"
#include "keys/win/KeyStore.h"
#include "support/ModuleState.h"
#include "support/Wipe.h"

namespace velmora::service {

namespace {

// The text bytes and the key on this frame, wiped on every exit.
struct EncryptFrame {
    unsigned char text[kWorkingBufferSize];
    int32_t length = 0;
    keys::ServiceKey key{};
    ~EncryptFrame() {
        support::WipeBytes(text, static_cast<size_t>(length));
        support::WipeBytes(&key, sizeof key);
    }
};

struct DecryptFrame {
    unsigned char text[kWorkingBufferSize];
    int32_t written = 0;  // bytes deciphered into `text` (the rest stays zero)
    int32_t length = 0;   // the text's bytes, up to the first zero byte
    keys::ServiceKey key{};
    DecodedCipherText decoded;
    ~DecryptFrame() {
        support::WipeBytes(text, static_cast<size_t>(written));
        support::WipeBytes(&key, sizeof key);
        std::free(decoded.bytes);
    }
};

// A conversion between the code page and UTF-16 that failed for a reason other than room.
HRESULT ConversionFailure() {
    const DWORD error = GetLastError();
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ? E_OUTOFMEMORY : E_UNEXPECTED;
}

// The characters of `input` up to its first NUL (a null input is empty), and whether they
// are all below U+0080. The conversion functions count in int: a longer text has an ANSI
// form over every limit.
bool InputLength(BSTR input, int* length, bool* ascii) {
    const WideTextExtent extent = MeasureWideText(input);
    if (extent.length > static_cast<size_t>(INT_MAX)) return false;
    *length = static_cast<int>(extent.length);
    *ascii = extent.ascii;
    return true;
}

// Encrypt's input in the ANSI code page into `text`: E_INVALIDARG when its ANSI form
// exceeds the working buffer.
HRESULT ConvertText(BSTR input, unsigned char (&text)[kWorkingBufferSize], int32_t* length) {
    *length = 0;
    int characters = 0;
    bool ascii = false;
    if (!InputLength(input, &characters, &ascii)) return E_INVALIDARG;
    if (characters == 0) return S_OK;
    if (ascii) {  // one byte per character
        if (characters > kWorkingBufferSize) return E_INVALIDARG;
        NarrowAscii(input, static_cast<size_t>(characters), text);
        *length = characters;
        return S_OK;
    }
    const int written = WideCharToMultiByte(CP_ACP, 0, input, characters, reinterpret_cast<char*>(text),
                                            kWorkingBufferSize, nullptr, nullptr);
    if (written > 0) {
        *length = written;
        return S_OK;
    }
    // The bytes written before the failure stay in `text`: the frame wipes all of it.
    *length = kWorkingBufferSize;
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? E_INVALIDARG : ConversionFailure();
}

// Decrypt's input in the ANSI code page, zero-terminated, in one malloc of its size.
class CipherTextInput {
public:
    CipherTextInput() = default;
    ~CipherTextInput() {
        if (m_bytes != m_empty) std::free(m_bytes);
    }
    CipherTextInput(const CipherTextInput&) = delete;
    CipherTextInput& operator=(const CipherTextInput&) = delete;

    HRESULT Convert(BSTR input) {
        int characters = 0;
        bool ascii = false;
        if (!InputLength(input, &characters, &ascii)) return E_INVALIDARG;
        if (characters == 0) return S_OK;
        const int size =
            ascii ? characters : WideCharToMultiByte(CP_ACP, 0, input, characters, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return ConversionFailure();
        char* bytes = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
        if (bytes == nullptr) return E_OUTOFMEMORY;
        m_bytes = bytes;
        if (ascii) {
            NarrowAscii(input, static_cast<size_t>(size), reinterpret_cast<unsigned char*>(bytes));
        } else if (WideCharToMultiByte(CP_ACP, 0, input, characters, bytes, size, nullptr, nullptr) != size) {
            return ConversionFailure();
        }
        bytes[size] = '\0';
        m_length = static_cast<size_t>(size);
        return S_OK;
    }
    const char* Bytes() const { return m_bytes; }
    size_t Length() const { return m_length; }

private:
    char m_empty[1] = {'\0'};
    char* m_bytes = m_empty;
    size_t m_length = 0;
};

// A new BSTR from `length` bytes that are all below 0x80: one character per byte.
HRESULT NewAsciiString(const char* bytes, int32_t length, BSTR* output) {
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (result == nullptr) return E_OUTOFMEMORY;
    WidenAscii(reinterpret_cast<const unsigned char*>(bytes), static_cast<size_t>(length), result);
    result[length] = L'\0';
    *output = result;
    return S_OK;
}

// A new BSTR from `length` bytes through the ANSI code page (an empty one for no bytes).
HRESULT NewString(const char* bytes, int32_t length, BSTR* output) {
    if (length > 0 && AllAsciiBytes(reinterpret_cast<const unsigned char*>(bytes), static_cast<size_t>(length))) {
        return NewAsciiString(bytes, length, output);
    }
    int size = 0;
    if (length > 0) {
        size = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
        if (size <= 0) return ConversionFailure();
    }
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(size));
    if (result == nullptr) return E_OUTOFMEMORY;
    if (size > 0 && MultiByteToWideChar(CP_ACP, 0, bytes, length, result, size) != size) {
        const HRESULT failure = ConversionFailure();
        SysFreeString(result);
        return failure;
    }
    result[size] = L'\0';
    *output = result;
    return S_OK;
}

}  // namespace

HRESULT ServiceEncrypt(BSTR input, BSTR* output) {
    if (output == nullptr) return E_POINTER;
    *output = nullptr;
    support::ModuleStateGuard guard(support::ThisModuleState());
    EncryptFrame frame;
    HRESULT hr = ConvertText(input, frame.text, &frame.length);
    if (FAILED(hr)) return hr;
    hr = keys::GetServiceKey(frame.key);
    if (FAILED(hr)) return hr;
    char* cipherText = nullptr;
    int32_t characters = 0;
    if (EncryptBytes(frame.key, frame.text, frame.length, &cipherText, &characters) != TextStatus::Done) {
        return E_OUTOFMEMORY;
    }
    hr = NewAsciiString(cipherText, characters, output);  // Base64 is ASCII
    std::free(cipherText);
    return hr;
}

HRESULT ServiceDecrypt(BSTR input, BSTR* output) {
    if (output == nullptr) return E_POINTER;
    *output = nullptr;
    support::ModuleStateGuard guard(support::ThisModuleState());
    DecryptFrame frame;
    {
        CipherTextInput cipherText;
        HRESULT hr = cipherText.Convert(input);
        if (FAILED(hr)) return hr;
        switch (DecodeCipherText(cipherText.Bytes(), cipherText.Length(), &frame.decoded)) {
            case TextStatus::Done:
                break;
            case TextStatus::OutOfMemory:
                return E_OUTOFMEMORY;
            default:
                return E_INVALIDARG;
        }
    }
    // A misplaced "=": nothing to decipher, an empty text, whatever the key.
    if (frame.decoded.bytes == nullptr) return NewString(nullptr, 0, output);
    const HRESULT hr = keys::GetServiceKey(frame.key);
    if (FAILED(hr)) return hr;
    frame.written = frame.decoded.length;
    DecipherToText(frame.key, frame.decoded.bytes, frame.decoded.length, frame.text, &frame.length);
    std::free(frame.decoded.bytes);
    frame.decoded.bytes = nullptr;
    return NewString(reinterpret_cast<const char*>(frame.text), frame.length, output);
}

}  // namespace velmora::service
