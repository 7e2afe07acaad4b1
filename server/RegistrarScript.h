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
// block is applied below it. ForceRemove first deletes the key with its whole subtree; the
// keys of the subtree are reached by the names the registry holds (so also names that the
// code page cannot hold), and a deletion that makes no progress (a subkey that is still
// the first one after it was deleted, or that is listed but cannot be opened) fails rather
// than trying again for ever. "val" sets the value. If anything fails, the whole script
// read so far is applied once in the unregister direction (the undo, root blocks in
// reverse order) and the result is kScriptFailed.
// Unregister: a key that cannot be opened is passed over with its block; otherwise its
// block is applied, and the key is then deleted unless it was marked NoRemove or still has
// subkeys. "val" deletes the value. Failures to remove are passed over.
// The names "CLSID" and "TYPELIB" (any case) are protected: ForceRemove never deletes them.
//
// The whole script is read before anything is applied: a script that does not read gives
// kScriptFailed and touches nothing. Then the reader has its working memory before it
// writes anything: room for the longest name and text that the direction copies out of one
// entry, and at registration a position per root for the undo. Up to kLocalWorkingMemory
// bytes it is on the stack (the module's own script needs far less, so that unregistering
// it never depends on the heap); beyond that it is one block from the allocator, and when
// that cannot be had the result is kScriptOutOfMemory and nothing is written. Nothing here
// throws, and nothing else is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/RegistryAccess.h"

namespace velmora::server {

// Results, with the values of the HRESULTs that the Windows edge returns for them.
inline constexpr int32_t kScriptOk = 0;
inline constexpr int32_t kScriptFailed = static_cast<int32_t>(0x80020009u);       // DISP_E_EXCEPTION
inline constexpr int32_t kScriptOutOfMemory = static_cast<int32_t>(0x8007000Eu);  // E_OUTOFMEMORY

inline constexpr int kMaxBlockDepth = 32;
inline constexpr size_t kLocalWorkingMemory = 1024;

// Where the reader's working memory comes from: the C heap, or in tests a stand-in with
// malloc's contract. What it gives is released with std::free.
using ScriptAllocator = void* (*)(size_t size);
void* AllocateFromHeap(size_t size);

// The length that ReplaceModuleName's result cannot have: the result would not fit in size_t.
inline constexpr size_t kTextTooLong = static_cast<size_t>(-1);

// `text` with every "%MODULE%" (the name between the percent signs compared without
// regard to case) replaced by `modulePath` with each of its single quotes doubled, so that
// the script reads it back as `modulePath` exactly. Other percent signs stay. Returns the
// result's length; writes the result with a terminating NUL into `out` only when
// `capacity` exceeds that length (so `ReplaceModuleName(text, path, nullptr, 0)` measures).
size_t ReplaceModuleName(std::string_view text, std::string_view modulePath, char* out, size_t capacity);

// Reads `text` and applies it in the given direction. kScriptOk, kScriptFailed (the
// script does not read, or registration failed and was undone) or kScriptOutOfMemory.
// Unregistration succeeds whenever the script reads and its working memory can be had
// (always, when its value names are short).
int32_t RunRegistrationScript(std::string_view text, bool doRegister, RegistryAccess& registry,
                              ScriptAllocator allocate = AllocateFromHeap);

}  // namespace velmora::server
