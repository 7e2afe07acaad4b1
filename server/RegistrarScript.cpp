// The registrar's script reader: text -> tree of entries -> registry operations.
#include "server/RegistrarScript.h"

#include <new>
#include <vector>

namespace velmora::server {
namespace {

constexpr size_t kMaxKeyNameLength = 255;
// A key below a ForceRemove is deleted with its subtree; the real registry nests far
// less deep than this, and the bound keeps a corrupt tree from exhausting the stack.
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

struct Entry {
    bool isValue = false;      // "val NAME = s 'TEXT'"; otherwise a key
    bool forceRemove = false;
    bool noRemove = false;
    bool hasDefault = false;   // a key's "= s 'TEXT'"
    std::string name;
    std::string text;
    std::vector<Entry> block;
};

using Block = std::vector<Entry>;

// ---- reading ----------------------------------------------------------------------

struct Token {
    enum Kind { End, Word, Quoted, OpenBrace, CloseBrace, Equals, Bad } kind = End;
    std::string text;
};

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : m_text(text) {
        // The text ends at its first NUL, as a C string would.
        size_t nul = m_text.find('\0');
        if (nul != std::string_view::npos) m_text = m_text.substr(0, nul);
    }

    Token Next() {
        Token token;
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) ++m_pos;
        if (m_pos >= m_text.size()) return token;
        if (m_text[m_pos] == '\'') {
            ++m_pos;
            token.kind = Token::Quoted;
            for (;;) {
                if (m_pos >= m_text.size()) {
                    token.kind = Token::Bad;  // unterminated quoted text
                    return token;
                }
                char c = m_text[m_pos++];
                if (c == '\'') {
                    if (m_pos < m_text.size() && m_text[m_pos] == '\'') {
                        ++m_pos;
                    } else {
                        return token;
                    }
                }
                token.text.push_back(c);
            }
        }
        size_t start = m_pos;
        while (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) ++m_pos;
        token.text.assign(m_text.substr(start, m_pos - start));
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

private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

    std::string_view m_text;
    size_t m_pos = 0;
};

bool IsKeyword(const Token& token, std::string_view keyword) {
    return token.kind == Token::Word && EqualsIgnoringCase(token.text, keyword);
}

bool IsName(const Token& token) { return token.kind == Token::Word || token.kind == Token::Quoted; }

bool IsValidKeyName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxKeyNameLength && name.find('\\') == std::string::npos;
}

class Reader {
public:
    explicit Reader(std::string_view text) : m_tokens(text) {}

    // The blocks of all roots, in order; false when the text does not read.
    bool ReadScript(std::vector<Block>* roots) {
        for (;;) {
            Token token = m_tokens.Next();
            if (token.kind == Token::End) return true;
            if (!IsKeyword(token, "HKCR")) return false;
            if (m_tokens.Next().kind != Token::OpenBrace) return false;
            roots->emplace_back();
            if (!ReadBlock(1, &roots->back())) return false;
        }
    }

private:
    // After "= ": "s 'TEXT'".
    bool ReadStringData(std::string* text) {
        if (!IsKeyword(m_tokens.Next(), "s")) return false;
        Token data = m_tokens.Next();
        if (data.kind != Token::Quoted) return false;
        *text = std::move(data.text);
        return true;
    }

    // The entries up to the closing brace; the opening one has been read.
    bool ReadBlock(int depth, Block* block) {
        if (depth > kMaxBlockDepth) return false;
        for (;;) {
            Token token = m_tokens.Next();
            if (token.kind == Token::CloseBrace) return true;
            Entry entry;
            if (IsKeyword(token, "val")) {
                Token name = m_tokens.Next();
                if (!IsName(name)) return false;
                entry.isValue = true;
                entry.name = std::move(name.text);
                if (m_tokens.Next().kind != Token::Equals || !ReadStringData(&entry.text)) return false;
                block->push_back(std::move(entry));
                continue;
            }
            if (IsKeyword(token, "ForceRemove")) {
                entry.forceRemove = true;
                token = m_tokens.Next();
            } else if (IsKeyword(token, "NoRemove")) {
                entry.noRemove = true;
                token = m_tokens.Next();
            }
            // A keyword where the key's name belongs is a misplaced keyword; quote the
            // name to mean a key of that name.
            if (IsKeyword(token, "ForceRemove") || IsKeyword(token, "NoRemove") || IsKeyword(token, "val")) return false;
            if (!IsName(token) || !IsValidKeyName(token.text)) return false;
            entry.name = std::move(token.text);
            if (m_tokens.Peek().kind == Token::Equals) {
                m_tokens.Next();
                entry.hasDefault = true;
                if (!ReadStringData(&entry.text)) return false;
            }
            if (m_tokens.Peek().kind == Token::OpenBrace) {
                m_tokens.Next();
                if (!ReadBlock(depth + 1, &entry.block)) return false;
            }
            block->push_back(std::move(entry));
        }
    }

    Tokenizer m_tokens;
};

// ---- applying -----------------------------------------------------------------------

// Closes an opened key on every way out.
class OpenedKey {
public:
    explicit OpenedKey(RegistryAccess& registry) : m_registry(registry) {}
    ~OpenedKey() {
        if (m_key) m_registry.CloseKey(m_key);
    }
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

class Applier {
public:
    explicit Applier(RegistryAccess& registry) : m_registry(registry) {}

    bool RegisterBlock(RegistryKey parent, const Block& block) {
        for (const Entry& entry : block) {
            if (!RegisterEntry(parent, entry)) return false;
        }
        return true;
    }

    void UnregisterBlock(RegistryKey parent, const Block& block) {
        for (const Entry& entry : block) UnregisterEntry(parent, entry);
    }

private:
    bool RegisterEntry(RegistryKey parent, const Entry& entry) {
        if (entry.isValue) return m_registry.SetStringValue(parent, entry.name, entry.text) == kRegistryOk;
        if (entry.forceRemove && !IsProtectedName(entry.name) && !DeleteTree(parent, entry.name, 0)) return false;
        OpenedKey key(m_registry);
        if (m_registry.OpenKey(parent, entry.name, key.Out()) != kRegistryOk) {
            key.Close();
            if (m_registry.CreateKey(parent, entry.name, key.Out()) != kRegistryOk) return false;
        }
        if (entry.hasDefault && m_registry.SetStringValue(key.Get(), std::string(), entry.text) != kRegistryOk) {
            return false;
        }
        return RegisterBlock(key.Get(), entry.block);
    }

    void UnregisterEntry(RegistryKey parent, const Entry& entry) {
        if (entry.isValue) {
            m_registry.DeleteValue(parent, entry.name);
            return;
        }
        OpenedKey key(m_registry);
        if (m_registry.OpenKey(parent, entry.name, key.Out()) != kRegistryOk) return;
        UnregisterBlock(key.Get(), entry.block);
        bool hasSubkeys = true;
        int32_t queried = m_registry.HasSubkeys(key.Get(), &hasSubkeys);
        key.Close();
        if (!entry.noRemove && queried == kRegistryOk && !hasSubkeys) m_registry.DeleteKey(parent, entry.name);
    }

    // Deletes a key with its whole subtree; a key that is not there counts as deleted.
    bool DeleteTree(RegistryKey parent, const std::string& name, int depth) {
        if (depth > kMaxTreeDepth) return false;
        OpenedKey key(m_registry);
        int32_t opened = m_registry.OpenKey(parent, name, key.Out());
        if (opened == kRegistryNotFound) return true;
        if (opened != kRegistryOk) return false;
        for (;;) {
            // Always the first subkey: each pass deletes it, or the whole deletion stops.
            std::string child;
            int32_t found = m_registry.EnumSubkey(key.Get(), 0, &child);
            if (found == kRegistryNoMoreItems) break;
            if (found != kRegistryOk || !IsValidKeyName(child) || !DeleteTree(key.Get(), child, depth + 1)) return false;
        }
        key.Close();
        return m_registry.DeleteKey(parent, name) == kRegistryOk;
    }

    RegistryAccess& m_registry;
};

}  // namespace

std::string QuoteForScript(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    return quoted;
}

std::string ReplaceModuleName(std::string_view text, std::string_view replacement) {
    constexpr std::string_view kName = "%MODULE%";
    std::string result;
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '%' && EqualsIgnoringCase(text.substr(pos, kName.size()), kName)) {
            result.append(replacement);
            pos += kName.size();
        } else {
            result.push_back(text[pos++]);
        }
    }
    return result;
}

int32_t RunRegistrationScript(std::string_view text, bool doRegister, RegistryAccess& registry) {
    std::vector<Block> roots;
    try {
        if (!Reader(text).ReadScript(&roots)) return kScriptFailed;
    } catch (const std::bad_alloc&) {
        return kScriptOutOfMemory;
    }
    Applier applier(registry);
    if (!doRegister) {
        try {
            for (const Block& block : roots) applier.UnregisterBlock(registry.Root(), block);
        } catch (const std::bad_alloc&) {
            return kScriptOutOfMemory;
        }
        return kScriptOk;
    }
    size_t touched = 0;  // roots that registration has begun to write, for the undo
    int32_t failure = kScriptFailed;
    try {
        bool written = true;
        for (const Block& block : roots) {
            ++touched;
            written = applier.RegisterBlock(registry.Root(), block);
            if (!written) break;
        }
        if (written) return kScriptOk;
    } catch (const std::bad_alloc&) {
        failure = kScriptOutOfMemory;
    }
    // The undo: what the script lists goes again, also where it was there before.
    try {
        for (size_t i = touched; i-- > 0;) applier.UnregisterBlock(registry.Root(), roots[i]);
    } catch (const std::bad_alloc&) {
        failure = kScriptOutOfMemory;
    }
    return failure;
}

}  // namespace velmora::server
