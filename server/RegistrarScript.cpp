// The registrar's script reader. Two walks over the text and no tree: the first only checks
// that the whole script reads and measures what applying it needs; the second applies it.
// Names and texts stay views into the script until they are handed to the registry; then
// they are copied, with doubled quotes undone, into working memory that was had once, up
// front. Nothing here throws: the module's registration runs on threads where the static
// C++ runtime's first exception would itself need memory.
#include "server/RegistrarScript.h"

#include <cstdlib>

namespace velmora::server {
namespace {

constexpr size_t kMaxKeyNameLength = 255;
// A key below a ForceRemove is deleted with its subtree; the real registry nests far less
// deep than this (512 levels), and the bound keeps a corrupt tree from running for ever.
constexpr int kMaxTreeDepth = 512;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool IsProtectedName(std::string_view name) {
    return EqualsIgnoringCase(name, "CLSID") || EqualsIgnoringCase(name, "TYPELIB");
}

// ---- reading ------------------------------------------------------------------------

// A name or text of the script as written: a bare word, which stands as it is, or the
// inside of a quoted text, in which two single quotes stand for one.
struct ScriptText {
    std::string_view raw;
    bool quoted = false;

    size_t Length() const {
        size_t length = raw.size();
        if (quoted) {
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\'') {
                    ++i;  // the tokenizer only lets quotes through in pairs
                    --length;
                }
            }
        }
        return length;
    }

    // Copies the text into `out` (room for Length() + 1 bytes) with a terminating NUL;
    // returns the number of bytes used, the NUL included.
    size_t CopyTo(char* out) const {
        size_t length = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            out[length++] = raw[i];
            if (quoted && raw[i] == '\'') ++i;
        }
        out[length] = '\0';
        return length + 1;
    }
};

struct Token {
    enum Kind { End, Word, Quoted, OpenBrace, CloseBrace, Equals, Bad } kind = End;
    std::string_view text;  // a word, or the inside of a quoted text as written

    ScriptText AsText() const { return {text, kind == Quoted}; }
};

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : m_text(text) {}

    Token Next() {
        Token token;
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) ++m_pos;
        if (m_pos >= m_text.size()) return token;
        if (m_text[m_pos] == '\'') {
            size_t start = ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size()) {
                    token.kind = Token::Bad;  // unterminated quoted text
                    return token;
                }
                if (m_text[m_pos++] != '\'') continue;
                if (m_pos < m_text.size() && m_text[m_pos] == '\'') {
                    ++m_pos;
                    continue;
                }
                token.kind = Token::Quoted;
                token.text = Piece(start, m_pos - 1);
                return token;
            }
        }
        size_t start = m_pos;
        while (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) ++m_pos;
        token.text = Piece(start, m_pos);
        if (token.text == "{") token.kind = Token::OpenBrace;
        else if (token.text == "}") token.kind = Token::CloseBrace;
        else if (token.text == "=") token.kind = Token::Equals;
        else token.kind = Token::Word;
        return token;
    }

    Token Peek() {
        size_t saved = m_pos;
        Token token = Next();
        m_pos = saved;
        return token;
    }

    size_t Position() const { return m_pos; }
    void Seek(size_t position) { m_pos = position; }

private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

    std::string_view Piece(size_t begin, size_t end) const { return std::string_view(m_text.data() + begin, end - begin); }

    std::string_view m_text;
    size_t m_pos = 0;
};

bool IsKeyword(const Token& token, std::string_view keyword) {
    return token.kind == Token::Word && EqualsIgnoringCase(token.text, keyword);
}

bool IsName(const Token& token) { return token.kind == Token::Word || token.kind == Token::Quoted; }

bool IsValidKeyName(const ScriptText& name) {
    size_t length = name.Length();
    return length != 0 && length <= kMaxKeyNameLength && name.raw.find('\\') == std::string_view::npos;
}

// One entry of a block, as written.
struct Entry {
    bool isValue = false;  // "val NAME = s 'TEXT'"; otherwise a key
    bool forceRemove = false;
    bool noRemove = false;
    bool hasDefault = false;  // a key's "= s 'TEXT'"
    bool hasBlock = false;    // a key's "{ ... }" follows
    ScriptText name;
    ScriptText text;
};

enum class Step { Item, End, Bad };

// Walks the script's text root by root and entry by entry; the caller walks the blocks.
class ScriptReader {
public:
    explicit ScriptReader(std::string_view text) : m_tokens(text) {}

    // The next root "HKCR {": Item with the reader inside its block, End at the end of the
    // text, Bad.
    Step NextRoot() {
        Token token = m_tokens.Next();
        if (token.kind == Token::End) return Step::End;
        if (!IsKeyword(token, "HKCR") || m_tokens.Next().kind != Token::OpenBrace) return Step::Bad;
        return Step::Item;
    }

    // The next entry of the block the reader is in: Item (and, when the entry has a block,
    // the reader is inside it), End after the block's closing brace, Bad.
    Step NextEntry(Entry* entry) {
        Token token = m_tokens.Next();
        if (token.kind == Token::CloseBrace) return Step::End;
        if (IsKeyword(token, "val")) {
            Token name = m_tokens.Next();
            if (!IsName(name)) return Step::Bad;
            entry->isValue = true;
            entry->name = name.AsText();
            if (m_tokens.Next().kind != Token::Equals || !ReadStringData(&entry->text)) return Step::Bad;
            return Step::Item;
        }
        if (IsKeyword(token, "ForceRemove")) {
            entry->forceRemove = true;
            token = m_tokens.Next();
        } else if (IsKeyword(token, "NoRemove")) {
            entry->noRemove = true;
            token = m_tokens.Next();
        }
        // A keyword where the key's name belongs is a misplaced keyword; quote the name to
        // mean a key of that name.
        if (IsKeyword(token, "ForceRemove") || IsKeyword(token, "NoRemove") || IsKeyword(token, "val")) {
            return Step::Bad;
        }
        if (!IsName(token) || !IsValidKeyName(token.AsText())) return Step::Bad;
        entry->name = token.AsText();
        if (m_tokens.Peek().kind == Token::Equals) {
            m_tokens.Next();
            entry->hasDefault = true;
            if (!ReadStringData(&entry->text)) return Step::Bad;
        }
        if (m_tokens.Peek().kind == Token::OpenBrace) {
            m_tokens.Next();
            entry->hasBlock = true;
        }
        return Step::Item;
    }

    size_t Position() const { return m_tokens.Position(); }
    void Seek(size_t position) { m_tokens.Seek(position); }

private:
    // After "= ": "s 'TEXT'".
    bool ReadStringData(ScriptText* text) {
        if (!IsKeyword(m_tokens.Next(), "s")) return false;
        Token data = m_tokens.Next();
        if (data.kind != Token::Quoted) return false;
        *text = data.AsText();
        return true;
    }

    Tokenizer m_tokens;
};

// What applying a script that reads needs beyond the stack: where each root's block
// starts (for the undo), and room for the longest name and text of one entry, with their
// NULs, that each direction copies out (key names have a buffer of their own).
struct ScriptNeeds {
    size_t roots = 0;
    size_t registerScratch = 0;    // a value's name and text, or a key's default text
    size_t unregisterScratch = 0;  // a value's name
};

void Note(const Entry& entry, ScriptNeeds* needs) {
    if (!needs) return;
    size_t text = entry.isValue || entry.hasDefault ? entry.text.Length() + 1 : 0;
    size_t name = entry.isValue ? entry.name.Length() + 1 : 0;
    if (name + text > needs->registerScratch) needs->registerScratch = name + text;
    if (name > needs->unregisterScratch) needs->unregisterScratch = name;
}

// Reads the rest of the block the reader is in, with the blocks inside it, applying
// nothing; `depth` is that block's nesting depth (a root's block is 1). Notes what the
// entries need when `needs` is given.
bool SkipBlock(ScriptReader& reader, int depth, ScriptNeeds* needs = nullptr) {
    if (depth > kMaxBlockDepth) return false;
    for (;;) {
        Entry entry;
        Step step = reader.NextEntry(&entry);
        if (step == Step::End) return true;
        if (step == Step::Bad) return false;
        Note(entry, needs);
        if (entry.hasBlock && !SkipBlock(reader, depth + 1, needs)) return false;
    }
}

// Whether the whole text reads as a script, and what applying it needs.
bool ReadsAsScript(std::string_view text, ScriptNeeds* needs) {
    ScriptReader reader(text);
    for (;;) {
        Step step = reader.NextRoot();
        if (step == Step::End) return true;
        if (step == Step::Bad || !SkipBlock(reader, 1, needs)) return false;
        ++needs->roots;
    }
}

// ---- applying -----------------------------------------------------------------------

// Closes an opened key on every way out.
class OpenedKey {
public:
    explicit OpenedKey(RegistryAccess& registry) : m_registry(registry) {}
    ~OpenedKey() { Close(); }
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    RegistryKey* Out() { return &m_key; }
    RegistryKey Get() const { return m_key; }
    void Close() {
        if (m_key) m_registry.CloseKey(m_key);
        m_key = nullptr;
    }

private:
    RegistryAccess& m_registry;
    RegistryKey m_key = nullptr;
};

// Applies a script that has been read, walking its text again. `scratch` has room for what
// the direction copies out of the longest entry (ScriptNeeds).
class Applier {
public:
    Applier(RegistryAccess& registry, char* scratch) : m_registry(registry), m_scratch(scratch) {}

    // The rest of the block the reader is in; false at the first failure, with the reader
    // left where it stopped.
    bool RegisterBlock(ScriptReader& reader, RegistryKey parent) {
        for (;;) {
            Entry entry;
            Step step = reader.NextEntry(&entry);
            if (step == Step::End) return true;
            if (step == Step::Bad || !RegisterEntry(reader, parent, entry)) return false;
        }
    }

    // The rest of the block the reader is in, always up to its closing brace.
    void UnregisterBlock(ScriptReader& reader, RegistryKey parent) {
        for (;;) {
            Entry entry;
            if (reader.NextEntry(&entry) != Step::Item) return;
            UnregisterEntry(reader, parent, entry);
        }
    }

private:
    bool RegisterEntry(ScriptReader& reader, RegistryKey parent, const Entry& entry) {
        if (entry.isValue) {
            char* name = m_scratch;
            char* text = name + entry.name.CopyTo(name);
            entry.text.CopyTo(text);
            return m_registry.SetStringValue(parent, name, text) == kRegistryOk;
        }
        char name[kMaxKeyNameLength + 1];  // a key name that reads has at most that many bytes
        entry.name.CopyTo(name);
        if (entry.forceRemove && !IsProtectedName(name) && !DeleteTree(parent, name)) return false;
        OpenedKey key(m_registry);
        if (m_registry.OpenKey(parent, name, key.Out()) != kRegistryOk) {
            key.Close();
            if (m_registry.CreateKey(parent, name, key.Out()) != kRegistryOk) return false;
        }
        if (entry.hasDefault) {
            entry.text.CopyTo(m_scratch);
            if (m_registry.SetStringValue(key.Get(), "", m_scratch) != kRegistryOk) return false;
        }
        return !entry.hasBlock || RegisterBlock(reader, key.Get());
    }

    void UnregisterEntry(ScriptReader& reader, RegistryKey parent, const Entry& entry) {
        if (entry.isValue) {
            entry.name.CopyTo(m_scratch);
            m_registry.DeleteValue(parent, m_scratch);
            return;
        }
        char name[kMaxKeyNameLength + 1];
        entry.name.CopyTo(name);
        OpenedKey key(m_registry);
        if (m_registry.OpenKey(parent, name, key.Out()) != kRegistryOk) {
            if (entry.hasBlock) SkipBlock(reader, 1);
            return;
        }
        if (entry.hasBlock) UnregisterBlock(reader, key.Get());
        bool hasSubkeys = true;
        int32_t queried = m_registry.HasSubkeys(key.Get(), &hasSubkeys);
        key.Close();
        if (!entry.noRemove && queried == kRegistryOk && !hasSubkeys) m_registry.DeleteKey(parent, name);
    }

    // Deletes a key with its whole subtree; a key that is not there counts as deleted. The
    // subtree is walked without recursion: `path` holds the open keys from the key itself
    // down to the one being emptied, whose first subkey is always the next to go.
    bool DeleteTree(RegistryKey parent, const char* name) {
        RegistryKey path[kMaxTreeDepth + 1];
        int32_t opened = m_registry.OpenKey(parent, name, &path[0]);
        if (opened == kRegistryNotFound) return true;
        if (opened != kRegistryOk) return false;
        int depth = 0;
        bool emptied = false;
        for (;;) {
            int32_t found = m_registry.EnumSubkey(path[depth], 0, &m_first);
            if (found == kRegistryOk) {
                // Go down into the first subkey, unless it cannot be opened (gone meanwhile,
                // or listed under a name that does not open it).
                if (depth == kMaxTreeDepth) break;
                RegistryKey child = nullptr;
                int32_t result = m_registry.OpenSubkey(path[depth], m_first, &child);
                if (result == kRegistryOk) {
                    path[++depth] = child;
                } else if (result != kRegistryNotFound || IsStillFirst(path[depth], m_first)) {
                    break;
                }
                continue;
            }
            if (found != kRegistryNoMoreItems) break;
            if (depth == 0) {
                emptied = true;
                break;
            }
            // path[depth] is empty now: delete it from its parent, whose first subkey it was
            // when the walk went down into it.
            m_registry.CloseKey(path[depth--]);
            if (m_registry.EnumSubkey(path[depth], 0, &m_first) != kRegistryOk) break;
            int32_t deleted = m_registry.DeleteSubkey(path[depth], m_first);
            if ((deleted != kRegistryOk && deleted != kRegistryNotFound) || IsStillFirst(path[depth], m_first)) break;
        }
        while (depth >= 0) m_registry.CloseKey(path[depth--]);
        return emptied && m_registry.DeleteKey(parent, name) == kRegistryOk;
    }

    // Whether `name`, just deleted or found unopenable, is still the first subkey of `key`:
    // then the deletion makes no progress, and trying again would never end.
    bool IsStillFirst(RegistryKey key, const WideKeyName& name) {
        int32_t found = m_registry.EnumSubkey(key, 0, &m_again);
        if (found == kRegistryNoMoreItems) return false;
        return found != kRegistryOk || m_again == name;
    }

    RegistryAccess& m_registry;
    char* m_scratch;
    WideKeyName m_first = {};
    WideKeyName m_again = {};
};

// Adds `n` to `*total`; false when the sum does not fit.
bool AddLength(size_t* total, size_t n) {
    if (n > kTextTooLong - 1 - *total) return false;  // keep room for a NUL as well
    *total += n;
    return true;
}

}  // namespace

void* AllocateFromHeap(size_t size) { return std::malloc(size); }

size_t ReplaceModuleName(std::string_view text, std::string_view modulePath, char* out, size_t capacity) {
    constexpr std::string_view kName = "%MODULE%";
    size_t quotedLength = modulePath.size();
    for (char c : modulePath) {
        if (c == '\'' && !AddLength(&quotedLength, 1)) return kTextTooLong;
    }
    size_t length = 0;
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] == '%' && text.size() - pos >= kName.size() &&
            EqualsIgnoringCase(std::string_view(text.data() + pos, kName.size()), kName)) {
            if (!AddLength(&length, quotedLength)) return kTextTooLong;
            pos += kName.size();
        } else {
            if (!AddLength(&length, 1)) return kTextTooLong;
            ++pos;
        }
    }
    if (!out || capacity <= length) return length;

    char* next = out;
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] == '%' && text.size() - pos >= kName.size() &&
            EqualsIgnoringCase(std::string_view(text.data() + pos, kName.size()), kName)) {
            for (char c : modulePath) {
                *next++ = c;
                if (c == '\'') *next++ = '\'';
            }
            pos += kName.size();
        } else {
            *next++ = text[pos++];
        }
    }
    *next = '\0';
    return length;
}

int32_t RunRegistrationScript(std::string_view text, bool doRegister, RegistryAccess& registry,
                              ScriptAllocator allocate) {
    // The text ends at its first NUL, as a C string would.
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = std::string_view(text.data(), nul);
    ScriptNeeds needs;
    if (!ReadsAsScript(text, &needs)) return kScriptFailed;

    // The working memory, had before anything is written: where each root's block starts
    // (for the undo), then room for one entry's name and text. On the stack when it fits,
    // else one block from `allocate`. The sizes are bounded by the text's length.
    const size_t undoRoots = doRegister ? needs.roots : 0;
    const size_t scratch = doRegister ? needs.registerScratch : needs.unregisterScratch;
    if (scratch > kTextTooLong / 2 || undoRoots > kTextTooLong / 2 / sizeof(size_t)) return kScriptOutOfMemory;
    const size_t bytes = undoRoots * sizeof(size_t) + scratch;
    alignas(size_t) char local[kLocalWorkingMemory];
    void* allocated = nullptr;
    void* memory = local;
    if (bytes > sizeof local) {
        memory = allocated = allocate(bytes);
        if (!memory) return kScriptOutOfMemory;
    }
    size_t* rootStarts = static_cast<size_t*>(memory);
    Applier applier(registry, reinterpret_cast<char*>(rootStarts + undoRoots));

    int32_t result = kScriptOk;
    ScriptReader reader(text);
    if (!doRegister) {
        while (reader.NextRoot() == Step::Item) applier.UnregisterBlock(reader, registry.Root());
    } else {
        size_t begun = 0;  // roots that registration has begun to write, for the undo
        while (result == kScriptOk && reader.NextRoot() == Step::Item) {
            rootStarts[begun++] = reader.Position();
            if (!applier.RegisterBlock(reader, registry.Root())) result = kScriptFailed;
        }
        // The undo: what the script lists goes again, also where it was there before.
        if (result != kScriptOk) {
            for (size_t i = begun; i-- > 0;) {
                reader.Seek(rootStarts[i]);
                applier.UnregisterBlock(reader, registry.Root());
            }
        }
    }
    std::free(allocated);
    return result;
}

}  // namespace velmora::server
