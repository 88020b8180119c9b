// FindFirstFileA / FindNextFileA: directory listings filtered by '*' and '?' wildcards.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

namespace tovrek::platform::files_detail {
namespace {

// Lists a directory by wildcard through a first, next and close sequence. The first call splits
// the pattern at its last slash, collects and sorts the matching names, and puts them behind a
// handle together with an open directory descriptor. It delivers its own entry through the same
// step that later calls use. The position in the list belongs to the handle's object, so a search
// only moves forward and two searches do not disturb each other. Matching and sorting share one
// case folding, which changes ASCII letters and leaves other bytes alone.
char Fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// '*' matches any run of characters, '?' exactly one; letters match in either case, as the
// system's file names do. "*.*" matches every name, with or without a dot.
bool MatchesWildcard(const std::string &pattern, const std::string &name) {
    // Taken literally this pattern would demand a dot, and a name such as README would be missed.
    if (pattern == "*.*") {
        return true;
    }
    size_t p = 0;
    size_t n = 0;
    // The latest '*' and the name position where its run currently ends; npos means no '*' has
    // been met yet.
    size_t starP = std::string::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            // On a mismatch the latest '*' takes one more character and matching resumes right
            // after it. For "a*bc" against "abxbc" the star first covers nothing, then "b", then
            // "bx", after which "bc" fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern may only be stars: "a*" matches "a", but
    // "a?" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// A listing taken when the search starts; each entry is looked at when it is handed out, and
// entries deleted meanwhile are skipped (callers delete while they enumerate).
class FindObject : public HandleObject {
public:
    FindObject(UniqueFd directory, std::vector<std::string> entryNames)
        : dir(std::move(directory)), names(std::move(entryNames)) {}
    void AbandonInForkedChild() override { (void)dir.Release(); }

    bool Next(WIN32_FIND_DATAA *data) {
        while (next < names.size()) {
            const std::string &name = names[next++];
            FileFacts facts;
            // The target of a link is described first. A link whose target is gone fails that and
            // is described as itself, so it still appears; an entry that fails both ways is
            // skipped.
            if (!ReadFacts(dir.Get(), name.c_str(), true, &facts) &&
                !ReadFacts(dir.Get(), name.c_str(), false, &facts)) {
                continue;
            }
            // Clearing the whole record also supplies the terminator for the name, since the copy
            // below fills at most MAX_PATH - 1 characters.
            std::memset(data, 0, sizeof *data);
            data->dwFileAttributes = facts.attributes;
            data->ftCreationTime = facts.creation;
            data->ftLastAccessTime = facts.lastAccess;
            data->ftLastWriteTime = facts.lastWrite;
            // A file of 5 GiB (5368709120 bytes) gives 1 in the high half and 1073741824 in the
            // low half.
            data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(facts.size);
            std::strncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
            return true;
        }
        return false;
    }

private:
    UniqueFd dir;
    std::vector<std::string> names;
    size_t next = 0;
};

}  // namespace
}  // namespace tovrek::platform::files_detail

namespace tovrek::platform::win32 {

using files_detail::FindObject;
using files_detail::Fold;
using files_detail::MatchesWildcard;

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data) {
    if (pattern == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string text(pattern);
    // "pics/a*" searches "pics" for "a*", "/a*" searches the root, and "a*" searches the current
    // directory.
    size_t slash = text.find_last_of('/');
    std::string directory = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : text.substr(0, slash);
    std::string namePattern = slash == std::string::npos ? text : text.substr(slash + 1);
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.IsValid()) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // The listing reads through a descriptor of its own; dirFd stays for the entries' details.
    UniqueFd listingFd(::fcntl(dirFd.Get(), F_DUPFD_CLOEXEC, 0));
    // fdopendir takes over the descriptor only when it succeeds; after a failure listingFd still
    // owns and closes it.
    DIR *listing = listingFd.IsValid() ? ::fdopendir(listingFd.Get()) : nullptr;
    if (listing == nullptr) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    (void)listingFd.Release();  // closedir closes it from here on
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(listing)) {
        if (MatchesWildcard(namePattern, entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    // In the order of names compared without case, as the system's file system lists them.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                // Compared as unsigned, bytes above 127 sort after all ASCII characters even where
                // char is signed.
                return static_cast<unsigned char>(Fold(x)) < static_cast<unsigned char>(Fold(y));
            });
    });
    auto find = std::make_shared<FindObject>(std::move(dirFd), std::move(names));
    // This also covers a search whose matches were all deleted between the listing and this point.
    if (!find->Next(data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(find));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *data) {
    auto object = ReferenceHandleAs<FindObject>(find);
    if (!object || data == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->Next(data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    // Checking the kind first keeps other handles, such as those of files, from being closed here.
    if (!ReferenceHandleAs<FindObject>(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(find);
}

}  // namespace tovrek::platform::win32
