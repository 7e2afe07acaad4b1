// An in-memory registry behind RegistryAccess, for the registrar's unit tests and fuzzer.
//
// Keys form a tree below one root; names compare without regard to ASCII case, as in the
// real registry. Only REG_SZ values exist. Tests can pre-populate keys and values, make
// the creation of a key or the setting of a value fail (as a read-only or volatile parent
// would), read back the whole tree as sorted text, follow the writes in order, and check
// that every opened handle was closed. Handles to deleted keys fail with
// kRegistryKeyDeleted instead of dangling.
#pragma once

#include <algorithm>
#include <cstdint>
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

    // ---- set-up and inspection for tests (paths like "CLSID\\{...}", relative to the root)

    void AddKey(const std::string& path) { Walk(path, true); }
    void AddValue(const std::string& path, const std::string& name, const std::string& text) {
        Walk(path, true)->values[Lower(name)] = {name, text};
    }
    // Creating this key (as a new key) fails with kRegistryAccessDenied.
    void FailCreating(const std::string& path) { m_failCreate.insert(Lower(path)); }
    // Setting any value of this key fails with kRegistryAccessDenied.
    void FailSettingValuesOf(const std::string& path) { m_failSet.insert(Lower(path)); }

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

    int32_t OpenKey(RegistryKey parent, const std::string& name, RegistryKey* key) override {
        *key = nullptr;
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        std::shared_ptr<Node> child = Child(*node, name);
        if (!child) return kRegistryNotFound;
        *key = NewHandle(child);
        return kRegistryOk;
    }

    int32_t CreateKey(RegistryKey parent, const std::string& name, RegistryKey* key) override {
        *key = nullptr;
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        std::shared_ptr<Node> child = Child(*node, name);
        if (!child) {
            std::string path = Join(node->path, name);
            if (m_failCreate.count(Lower(path))) return kRegistryAccessDenied;
            child = std::make_shared<Node>();
            child->name = name;
            child->path = path;
            node->children.push_back(child);
            m_writes.push_back("create " + path);
        }
        *key = NewHandle(child);
        return kRegistryOk;
    }

    void CloseKey(RegistryKey key) override { m_handles.erase(Id(key)); }

    int32_t SetStringValue(RegistryKey key, const std::string& name, const std::string& text) override {
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (m_failSet.count(Lower(node->path))) return kRegistryAccessDenied;
        node->values[Lower(name)] = {name, text};
        m_writes.push_back("set " + ValuePath(*node, name) + "=" + text);
        return kRegistryOk;
    }

    int32_t DeleteValue(RegistryKey key, const std::string& name) override {
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (node->values.erase(Lower(name)) == 0) return kRegistryNotFound;
        m_writes.push_back("delete value " + ValuePath(*node, name));
        return kRegistryOk;
    }

    int32_t DeleteKey(RegistryKey parent, const std::string& name) override {
        Node* node = Find(parent);
        if (!node) return kRegistryKeyDeleted;
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const std::shared_ptr<Node>& c) { return Lower(c->name) == Lower(name); });
        if (it == node->children.end()) return kRegistryNotFound;
        if (!(*it)->children.empty()) return kRegistryAccessDenied;
        (*it)->deleted = true;
        m_writes.push_back("delete " + (*it)->path);
        node->children.erase(it);
        return kRegistryOk;
    }

    int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) override {
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        *hasSubkeys = !node->children.empty();
        return kRegistryOk;
    }

    int32_t EnumSubkey(RegistryKey key, uint32_t index, std::string* name) override {
        Node* node = Find(key);
        if (!node) return kRegistryKeyDeleted;
        if (index >= node->children.size()) return kRegistryNoMoreItems;
        *name = node->children[index]->name;
        return kRegistryOk;
    }

private:
    struct Node {
        std::string name;
        std::string path;  // from the root, components joined by backslashes
        bool deleted = false;
        std::map<std::string, std::pair<std::string, std::string>> values;  // lower name -> (name, text)
        std::vector<std::shared_ptr<Node>> children;
    };

    static inline RegistryKey const kRootHandle = reinterpret_cast<RegistryKey>(uintptr_t{1});

    static std::string Lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    static std::string Join(const std::string& path, const std::string& name) {
        return path.empty() ? name : path + "\\" + name;
    }
    static std::string ValuePath(const Node& node, const std::string& name) {
        return Join(node.path, "[" + (name.empty() ? std::string("@") : name) + "]");
    }
    static uintptr_t Id(RegistryKey key) { return reinterpret_cast<uintptr_t>(key); }

    static std::shared_ptr<Node> Child(const Node& node, const std::string& name) {
        for (const auto& child : node.children) {
            if (Lower(child->name) == Lower(name)) return child;
        }
        return nullptr;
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
            std::string name = path.substr(start, end - start);
            std::shared_ptr<Node> child = Child(*node, name);
            if (!child) {
                if (!create) return nullptr;
                child = std::make_shared<Node>();
                child->name = name;
                child->path = Join(node->path, name);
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
    std::vector<std::string> m_writes;
};

}  // namespace velmora::server
