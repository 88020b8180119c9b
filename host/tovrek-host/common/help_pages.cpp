// Installing the help pages: each page is replaced whole, and nothing in the tree is followed
// through a link.
#include "host/tovrek-host/common/help_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

namespace tovrek::host {

namespace {

// Copies a fixed set of pages from the directory that CompanionPath finds into the install root's
// help folder. InstallHelpPages makes and checks the folder, then CopyPage reads one page wholly
// into memory before WriteFileAtomically puts it in place. The first failure ends the run with a
// message in *error, and pages copied before it stay. A new page is installed only once its name
// is in this list.
constexpr const char *kHelpPages[] = {"cameralist.html", "camerasetup.html", "cameraslave.html",
                                      "preview.html", "help.css"};

bool CopyPage(const std::string &from, const std::string &directory, const char *name,
              std::string *error) {
    platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.IsValid()) {
        *error = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    const std::string target = directory + "/" + name;
    std::string page;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(source.Get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = "cannot write " + target + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        page.append(buffer, static_cast<size_t>(n));
    }
    // The whole page or the old one: a link at the page's name is replaced, never followed.
    const platform::AtomicWriteResult written =
        platform::WriteFileAtomically(target, page, {0644, false, true});
    // When the temporary file cannot be created, the message names that file, since it is the path
    // the system refused. Later failures are reported against the page itself.
    if (written.failedStep == platform::AtomicWriteStep::kCreateTemporary) {
        *error = "cannot write " + written.temporary + ": " + std::strerror(written.error);
        return false;
    }
    if (!written.Replaced()) {
        *error = "cannot write " + target + ": " + std::strerror(written.error);
        return false;
    }
    return true;
}

}  // namespace

std::string HelpSourceDirectory() {
    // When neither place exists the installed path is returned, so the failure shows up in
    // CopyPage as a page that cannot be read.
    return CompanionPath("../share/tovrek/help", "../../ui/help");
}

bool InstallHelpPages(const std::string &installRoot, std::string *error) {
    const std::string source = HelpSourceDirectory();
    const std::string directory = installRoot + "/help";
    // A folder left by an earlier install is fine. Only the last level is made, so the install
    // root must exist already.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // EEXIST does not say what exists, so it is looked at here. lstat sees a link itself, where
    // stat would report the directory behind it.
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

}  // namespace tovrek::host
