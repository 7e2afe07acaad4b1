// The registrar's script reader: reads a registration script and applies it, in the
// register or the unregister direction, to a RegistryAccess. Portable; the Windows glue
// that finds the script and the module's path is Registrar.h.
//
// The script: one or more roots "HKCR" each followed by a block. A block is "{", entries,
// "}". An entry is either
//   [ForceRemove | NoRemove] NAME [= s 'TEXT'] [BLOCK]     a key, its default value, its subkeys
//   val NAME = s 'TEXT'                                    a named REG_SZ value of the enclosing key
// Tokens are separated by white space; "{", "}" and "=" stand alone, so "{0BC...}" is a
// name. A NAME is a bare word or a quoted text; a quoted text is in single quotes, two
// single quotes inside it standing for one, and is never a keyword. Keywords (HKCR,
// ForceRemove, NoRemove, val, s) are compared without regard to case; at most one of
// ForceRemove and NoRemove precedes a key, and a key named like a keyword is quoted. Key
// names are 1 to 255 bytes without a backslash. The text ends at its length or at its
// first NUL byte.
// Blocks nest at most kMaxBlockDepth deep.
//
// Register: each key is opened, or created when missing; its default value is set; its
// block is applied below it. ForceRemove first deletes the key with its whole subtree.
// "val" sets the value. If anything fails, the whole script read so far is applied once in
// the unregister direction (the undo) and the result is kScriptFailed.
// Unregister: a key that cannot be opened is passed over with its block; otherwise its
// block is applied, and the key is then deleted unless it was marked NoRemove or still has
// subkeys. "val" deletes the value. Failures to remove are passed over.
// The names "CLSID" and "TYPELIB" (any case) are protected: ForceRemove never deletes them.
//
// The whole script is read before anything is applied: a script that does not read gives
// kScriptFailed and touches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/RegistryAccess.h"

namespace velmora::server {

// Results, with the values of the HRESULTs that the Windows edge returns for them.
inline constexpr int32_t kScriptOk = 0;
inline constexpr int32_t kScriptFailed = static_cast<int32_t>(0x80020009u);       // DISP_E_EXCEPTION
inline constexpr int32_t kScriptOutOfMemory = static_cast<int32_t>(0x8007000Eu);  // E_OUTOFMEMORY

inline constexpr int kMaxBlockDepth = 32;

// Every single quote doubled: a text that reads back as `text` inside a quoted text.
std::string QuoteForScript(std::string_view text);

// `text` with every "%MODULE%" (the name between the percent signs compared without
// regard to case) replaced by `replacement`, taken as it is. Other percent signs stay.
std::string ReplaceModuleName(std::string_view text, std::string_view replacement);

// Reads `text` and applies it in the given direction. kScriptOk, kScriptFailed (the
// script does not read, or registration failed and was undone) or kScriptOutOfMemory.
// Unregistration succeeds whenever the script reads.
int32_t RunRegistrationScript(std::string_view text, bool doRegister, RegistryAccess& registry);

}  // namespace velmora::server
