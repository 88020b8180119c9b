// Renaming without replacing, with the path taken where the file system lacks the kernel's
// flag for it. Private to platform/files (and its tests).
#pragma once

namespace tovrek::platform::files_detail {

// 0 or an errno value; EEXIST when `to` exists.
int RenameNoReplace(const char *from, const char *to);
// The way without RENAME_NOREPLACE: a hard link for files, test-then-rename otherwise.
int RenameNoReplaceFallback(const char *from, const char *to);

}  // namespace tovrek::platform::files_detail
