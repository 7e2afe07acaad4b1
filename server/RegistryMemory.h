// An in-memory registry behind RegistryAccess, for the registrar's unit tests and fuzzer.
//
// Keys form a tree below one root. A key's name is stored as the real registry stores it,
// in UTF-16 code units; the single-byte names of the script reach it through a model code
// page in which byte b is unit b, so a name with a unit above 0xFF (written "<U+D55C>" in
// the paths of this class) is reached only by its stored name. Names compare without
// regard to ASCII case, as in the real registry. Only REG_SZ values exist.
//
// Tests can pre-populate keys and values, make the creation of a key or the setting of a
// value fail (as a read-only or volatile parent would), make a key that is listed but
// cannot be opened, or one that stays when it is deleted (the faults on which a subtree
// deletion can make no progress), read back the whole tree as sorted text, follow the
// writes in order, and check that every opened handle was closed. Handles to deleted keys
// fail with kRegistryKeyDeleted instead of dangling. After an operation budget (by default
// a million operations) every operation fails and OverBudget() says so: a caller that
// would try for ever stops instead, and the test can tell. A test helper: it allocates
// freely and may throw std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/RegistryAccess.h"

namespace velmora::server {

class MemoryRegistry final : public RegistryAccess {
public:
    MemoryRegistry() : m_root(std::make_shared<Node>()) {}

    // ---- set-up and inspection for tests (paths like "CLSID\\{...}", relative to the
    // root; "<U+XXXX>" in a path is the one code unit XXXX, any other byte b the unit b)

    void AddKey(const std::string& path) { Walk(path, true); }
    void AddValue(const std::string& path, const std::string& name, const std::string& text) {
        Walk(path, true)->values[Lower(name)] = {name, text};
    }
    // Creating this key (as a new key) fails with kRegistryAccessDenied.
    void FailCreating(const std::string& path) { m_failCreate.insert(Key(path)); }
    // Setting any value of this key fails with kRegistryAccessDenied.
    void FailSettingValuesOf(const std::string& path) { m_failSet.insert(Key(path)); }
    // This key is listed by its parent, but opening it says kRegistryNotFound.
    void FailOpening(const std::string& path) { m_failOpen.insert(Key(path)); }
    // Deleting this key answers `answer` (kRegistryOk, or kRegistryNotFound as if it were
    // gone already) and leaves it where it is.
    void KeepWhenDeleted(const std::string& path, int32_t answer) { m_keep[Key(path)] = answer; }
    // The number of registry operations after which every operation fails.
    void LimitOperations(uint64_t budget) { m_budget = budget; }
    bool OverBudget() const { return m_operations > m_budget; }

    bool HasKey(const std::string& path) { return Walk(path, false) != nullptr; }

    // Every key as "PATH" and every value as "PATH\[NAME]=TEXT" ("@" for the default
    // value), one per line, sorted without regard to case.
    std::string Dump() const {
        std::vector<std::string> lines;
        DumpNode(*m_root, &lines);
        std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }

    // Keys created, values set, values and keys deleted, in order: "create PATH",
    // "set PATH\[NAME]=TEXT", "delete value PATH\[NAME]", "delete PATH".
    const std::vector<std::string>& Writes() const { return m_writes; }
    void ClearWrites() { m_writes.clear(); }

    size_t OpenHandles() const { return m_handles.size(); }

    // ---- RegistryAccess

    RegistryKey Root() override { return kRootHandle; }

    int32_t OpenKey(RegistryKey parent, const char* name, RegistryKey* key) override {
        return Open(parent, FromBytes(name), key);
    }

    int32_t CreateKey(RegistryKey parent, const char* name, RegistryKey* key) override {
        *key = nullptr;
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        const std::u16string unitName = FromBytes(name);
        std::shared_ptr<Node> child = Child(*node, unitName);
        if (child && m_failOpen.count(Lower(child->path))) return kRegistryAccessDenied;
        if (!child) {
            std::string path = Join(node->path, Render(unitName));
            if (m_failCreate.count(Lower(path))) return kRegistryAccessDenied;
            child = std::make_shared<Node>();
            child->name = unitName;
            child->path = path;
            node->children.push_back(child);
            m_writes.push_back("create " + path);
        }
        *key = NewHandle(child);
        return kRegistryOk;
    }

    void CloseKey(RegistryKey key) override { m_handles.erase(Id(key)); }

    int32_t SetStringValue(RegistryKey key, const char* name, const char* text) override {
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (m_failSet.count(Lower(node->path))) return kRegistryAccessDenied;
        node->values[Lower(name)] = {name, text};
        m_writes.push_back("set " + ValuePath(*node, name) + "=" + text);
        return kRegistryOk;
    }

    int32_t DeleteValue(RegistryKey key, const char* name) override {
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (node->values.erase(Lower(name)) == 0) return kRegistryNotFound;
        m_writes.push_back("delete value " + ValuePath(*node, name));
        return kRegistryOk;
    }

    int32_t DeleteKey(RegistryKey parent, const char* name) override { return Delete(parent, FromBytes(name)); }

    int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) override {
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        *hasSubkeys = !node->children.empty();
        return kRegistryOk;
    }

    int32_t EnumSubkey(RegistryKey key, uint32_t index, WideKeyName* name) override {
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (index >= node->children.size()) return kRegistryNoMoreItems;
        const std::u16string& stored = node->children[index]->name;
        if (stored.size() > kMaxKeyNameUnits) return 234;  // ERROR_MORE_DATA
        std::copy(stored.begin(), stored.end(), name->units);
        name->units[stored.size()] = u'\0';
        name->length = static_cast<uint32_t>(stored.size());
        return kRegistryOk;
    }

    int32_t OpenSubkey(RegistryKey parent, const WideKeyName& name, RegistryKey* key) override {
        return Open(parent, std::u16string(name.units, name.length), key);
    }

    int32_t DeleteSubkey(RegistryKey parent, const WideKeyName& name) override {
        return Delete(parent, std::u16string(name.units, name.length));
    }

private:
    struct Node {
        std::u16string name;
        std::string path;  // from the root, components rendered and joined by backslashes
        bool deleted = false;
        std::map<std::string, std::pair<std::string, std::string>> values;  // lower name -> (name, text)
        std::vector<std::shared_ptr<Node>> children;
    };

    static inline RegistryKey const kRootHandle = reinterpret_cast<RegistryKey>(uintptr_t{1});

    static char16_t LowerUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }
    static std::string Lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    static bool SameName(const std::u16string& a, const std::u16string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (LowerUnit(a[i]) != LowerUnit(b[i])) return false;
        }
        return true;
    }
    // The model code page: byte b is unit b.
    static std::u16string FromBytes(const std::string& bytes) {
        std::u16string units;
        for (char c : bytes) units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        return units;
    }
    // A path component as this class writes it: ASCII as it is, other units as <U+XXXX>.
    static std::string Render(const std::u16string& units) {
        std::string text;
        for (char16_t c : units) {
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "<U+%04X>", static_cast<unsigned>(c));
                text += escaped;
            }
        }
        return text;
    }
    // A path component of the tests' paths, "<U+XXXX>" read back.
    static std::u16string Parse(const std::string& text) {
        std::u16string units;
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned value = 0;
            int used = 0;
            if (text.compare(i, 3, "<U+") == 0 && std::sscanf(text.c_str() + i, "<U+%4X>%n", &value, &used) == 1 &&
                used == 8) {
                units.push_back(static_cast<char16_t>(value));
                i += 7;
            } else {
                units.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
            }
        }
        return units;
    }
    // A test's path as the fault sets hold it: rendered the way Node::path is, lower case.
    static std::string Key(const std::string& path) {
        std::string key;
        size_t start = 0;
        for (;;) {
            size_t end = path.find('\\', start);
            key += Render(Parse(path.substr(start, end == std::string::npos ? std::string::npos : end - start)));
            if (end == std::string::npos) break;
            key += "\\";
            start = end + 1;
        }
        return Lower(key);
    }
    static std::string Join(const std::string& path, const std::string& name) {
        return path.empty() ? name : path + "\\" + name;
    }
    static std::string ValuePath(const Node& node, const std::string& name) {
        return Join(node.path, "[" + (name.empty() ? std::string("@") : name) + "]");
    }
    static uintptr_t Id(RegistryKey key) { return reinterpret_cast<uintptr_t>(key); }

    static std::shared_ptr<Node> Child(const Node& node, const std::u16string& name) {
        for (const auto& child : node.children) {
            if (SameName(child->name, name)) return child;
        }
        return nullptr;
    }

    bool Spend() { return ++m_operations <= m_budget; }

    int32_t Open(RegistryKey parent, const std::u16string& name, RegistryKey* key) {
        *key = nullptr;
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        std::shared_ptr<Node> child = Child(*node, name);
        if (!child || m_failOpen.count(Lower(child->path))) return kRegistryNotFound;
        *key = NewHandle(child);
        return kRegistryOk;
    }

    int32_t Delete(RegistryKey parent, const std::u16string& name) {
        if (!Spend()) return kRegistryAccessDenied;
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const std::shared_ptr<Node>& c) { return SameName(c->name, name); });
        if (it == node->children.end()) return kRegistryNotFound;
        auto kept = m_keep.find(Lower((*it)->path));
        if (kept != m_keep.end()) return kept->second;
        if (!(*it)->children.empty()) return kRegistryAccessDenied;
        (*it)->deleted = true;
        m_writes.push_back("delete " + (*it)->path);
        node->children.erase(it);
        return kRegistryOk;
    }

    RegistryKey NewHandle(std::shared_ptr<Node> node) {
        uintptr_t id = ++m_lastHandle;
        m_handles[id] = std::move(node);
        return reinterpret_cast<RegistryKey>(id);
    }

    Node* Find(RegistryKey key) {
        if (key == kRootHandle) return m_root.get();
        auto it = m_handles.find(Id(key));
        if (it == m_handles.end() || it->second->deleted) return nullptr;
        return it->second.get();
    }

    Node* Walk(const std::string& path, bool create) {
        Node* node = m_root.get();
        size_t start = 0;
        while (start < path.size()) {
            size_t end = path.find('\\', start);
            if (end == std::string::npos) end = path.size();
            std::u16string name = Parse(path.substr(start, end - start));
            std::shared_ptr<Node> child = Child(*node, name);
            if (!child) {
                if (!create) return nullptr;
                child = std::make_shared<Node>();
                child->name = name;
                child->path = Join(node->path, Render(name));
                node->children.push_back(child);
            }
            node = child.get();
            start = end + 1;
        }
        return node;
    }

    static void DumpNode(const Node& node, std::vector<std::string>* lines) {
        for (const auto& value : node.values) lines->push_back(ValuePath(node, value.second.first) + "=" + value.second.second);
        for (const auto& child : node.children) {
            lines->push_back(child->path);
            DumpNode(*child, lines);
        }
    }

    std::shared_ptr<Node> m_root;
    std::map<uintptr_t, std::shared_ptr<Node>> m_handles;
    uintptr_t m_lastHandle = 1;
    std::set<std::string> m_failCreate;
    std::set<std::string> m_failSet;
    std::set<std::string> m_failOpen;
    std::map<std::string, int32_t> m_keep;
    uint64_t m_budget = 1000000;
    uint64_t m_operations = 0;
    std::vector<std::string> m_writes;
};

}  // namespace velmora::server
