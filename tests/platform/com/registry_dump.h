// Lists a registry subtree as "path|value=text" lines, so tests compare what registration wrote
// against the exact expected set.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace tovrek::test {

// Walks a registry subtree depth first and records it as a set of text lines. A key that opens
// adds its own path, then a line for each value read, then its children are visited with the
// parent's path in front. The set gives a sorted result that doesn't depend on enumeration order.
// A key that can't be opened adds nothing, so an absent subtree gives an empty set.
inline void DumpKey(HKEY root, const std::string &path, std::set<std::string> *lines) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    lines->insert(path);
    for (DWORD i = 0;; ++i) {
        char name[300];
        DWORD nameSize = sizeof name;
        DWORD type = 0;
        BYTE data[1024];
        DWORD dataSize = sizeof data;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS) {
            break;
        }
        std::string text = type == REG_SZ ? std::string(reinterpret_cast<char *>(data))
                                          : "<type " + std::to_string(type) + ">";
        // A default value has an empty name, so its line reads "path|=text".
        lines->insert(path + "|" + name + "=" + text);
    }
    std::vector<std::string> children;
    for (DWORD i = 0;; ++i) {
        char name[300];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        children.push_back(name);
    }
    // The names were collected first so that this handle can close before the recursion, which
    // then holds no parent keys open.
    RegCloseKey(key);
    for (const std::string &child : children) {
        DumpKey(root, path.empty() ? child : path + "\\" + child, lines);
    }
}

// Every key and value under HKEY_CLASSES_ROOT.
inline std::set<std::string> DumpClassesRoot() {
    std::set<std::string> lines;
    DumpKey(HKEY_CLASSES_ROOT, "", &lines);
    // The walk starts at the empty path and records it like a key of its own, so that line is
    // taken out.
    lines.erase("");
    return lines;
}

}  // namespace tovrek::test
