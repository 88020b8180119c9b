// The rows of the keys table: names matched through their fold, lookups, writes and deletes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/hive.h"

namespace tovrek::platform::registry_detail {

constexpr size_t kMaxKeyNameLength = 255;

// The upper-cased ASCII form names are matched and ordered by.
std::string Fold(const std::string &name);
// Now as a FILETIME count (100 ns units since 1601).
int64_t NowFileTime();
// Answers whether the key row exists; false also on a database error.
bool KeyExists(Hive &hive, int64_t id);
// The child of parent with the given folded name: its id, 0 when missing, -1 on an error.
int64_t FindChild(Hive &hive, int64_t parent, const std::string &folded);
// A new key row below parent: its id, or -1 on an error.
int64_t InsertKey(Hive &hive, int64_t parent, const std::string &name, const std::string &folded);
// Sets the key's last write time to now.
LONG Touch(Hive &hive, int64_t id);
// Deletes the values and keys of the subtree at id (the key itself too when withRoot).
LONG DeleteSubtree(Hive &hive, int64_t id, bool withRoot);
// True also on a database error, so that a delete that cannot tell is refused.
bool HasSubkeys(Hive &hive, int64_t id);
// Splits "A\\B\\C" into its parts; empty parts (doubled or trailing backslashes) are skipped.
// False when a part is longer than a key name may be.
bool SplitPath(LPCSTR path, std::vector<std::string> *parts);

}  // namespace tovrek::platform::registry_detail
