// The COM edge of the text service: argument checks, the module-state guard, the key,
// the ANSI conversions and the one place where exceptions become HRESULTs.
#include "service/win/ServiceEdge.h"

#include <new>
#include <string>

#include "service/TextCipher.h"
#include "support/Wipe.h"
#include "service/win/KeyStore.h"
#include "support/ModuleState.h"
#include "support/win/AnsiString.h"

namespace velmora {

namespace {

using TextOperation = std::string (*)(const ServiceKey&, std::string_view);

// The key bytes on this frame, wiped on every exit.
struct FrameKey {
    ServiceKey key{};
    ~FrameKey() { WipeBytes(&key, sizeof key); }
};

HRESULT RunTextOperation(TextOperation operation, BSTR input, BSTR* output) {
    if (output == nullptr) return E_POINTER;
    *output = nullptr;
    support::ModuleStateGuard guard(support::ThisModuleState());
    try {
        FrameKey frameKey;
        const HRESULT hr = GetServiceKey(frameKey.key);
        if (FAILED(hr)) return hr;
        const support::AnsiString text(input);
        const support::AnsiString result(operation(frameKey.key, text.View()));
        *output = result.AllocSysString();
        return S_OK;
    } catch (const TextServiceError&) {
        return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace

HRESULT ServiceEncrypt(BSTR input, BSTR* output) { return RunTextOperation(EncryptText, input, output); }

HRESULT ServiceDecrypt(BSTR input, BSTR* output) { return RunTextOperation(DecryptText, input, output); }

}  // namespace velmora
