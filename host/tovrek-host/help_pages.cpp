// Installing the help pages: each page is written under a temporary name and renamed, and
// nothing in the tree is followed through a link.
#include "host/tovrek-host/help_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/tovrek-host/cli.h"

namespace host {

namespace {

// Copies a fixed set of help pages into the installation's help directory. InstallHelpPages makes
// sure that the target is a real directory and then calls CopyPage for one page after another,
// stopping at the first failure. Pages replaced before that failure stay replaced.
constexpr const char *kHelpPages[] = {"cameralist.html", "camerasetup.html", "cameraslave.html",
                                      "preview.html", "help.css"};

// Readers of the target see the old page or the complete new one, since the content appears under
// the final name by rename.
bool CopyPage(const std::string &from, const std::string &directory, const char *name,
              std::string *error) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        *error = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    const std::string target = directory + "/" + name;
    const std::string temporary = target + ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL demands a new file: if something, a link included, stands at the name again after the
    // unlink, the open fails.
    const int sink =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (sink < 0) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        ::close(source);
        return false;
    }
    bool written = true;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = n == 0;
            break;
        }
        // write may take only part of the buffer, so the loop goes on from `done`.
        for (ssize_t done = 0; done < n;) {
            const ssize_t put = ::write(sink, buffer + done, static_cast<size_t>(n - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                written = false;
                break;
            }
            done += put;
        }
        if (!written) {
            break;
        }
    }
    const int savedErrno = errno;
    // The content is flushed before the rename, so that after a crash the final name does not
    // stand for data that was not yet on disk.
    written = written && ::fsync(sink) == 0;
    // close stands first in the expression, so the descriptor is closed even when writing has
    // already failed.
    written = ::close(sink) == 0 && written;
    ::close(source);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = "cannot write " + target + ": " + std::strerror(written ? errno : savedErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string HelpSourceDirectory() {
    return CompanionPath("../share/tovrek/help", "../../ui/help");
}

bool InstallHelpPages(const std::string &installRoot, std::string *error) {
    const std::string source = HelpSourceDirectory();
    const std::string directory = installRoot + "/help";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // mkdir reports EEXIST for a file or a link as well, so the type is checked without following
    // a link.
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = directory + " is not a directory (a link?); the help pages are not installed";
        return false;
    }
    for (const char *page : kHelpPages) {
        if (!CopyPage(source + "/" + page, directory, page, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace host
