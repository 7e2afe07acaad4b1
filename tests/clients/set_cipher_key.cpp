// Test helper: writes the CipherKey setting of the Wine prefix it runs in from the hex
// digits of its one argument (a test key, never a product key).
//   velmora_set_cipher_key HEX
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "keys/win/KeyStore.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) % 2 != 0) {
        std::fprintf(stderr, "usage: velmora_set_cipher_key HEX\n");
        return 2;
    }
    std::vector<unsigned char> key;
    for (const char* digit = argv[1]; *digit; digit += 2) {
        unsigned value = 0;
        if (std::sscanf(digit, "%2x", &value) != 1) return 2;
        key.push_back(static_cast<unsigned char>(value));
    }
    HRESULT result = velmora::keys::WriteCipherKeySetting(key.data(), key.size());
    if (FAILED(result)) {
        std::fprintf(stderr, "cannot write the key setting: 0x%08lX\n", static_cast<unsigned long>(result));
        return 1;
    }
    return 0;
}
