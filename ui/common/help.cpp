// Opening a help page.
#include "ui/common/help.h"

#include <QDesktopServices>
#include <QUrl>

#include <sys/stat.h>

#include "system/install_paths.h"
#include "ui/common/message_boxes.h"

namespace tovrek::ui {

// Maps a topic to a file under the install root and hands it to the desktop's browser, reporting a
// failure in a modal message box.
std::string HelpPagePath(const char *topic) {
    return system::InstallRoot() + "/help/" + topic + ".html";
}

void OpenHelp(QWidget *owner, const char *topic) {
    const std::string path = HelpPagePath(topic);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory of that
    // name counts as not installed.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ShowMessage(owner, "The help page " + path + " is not installed");
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(path.c_str())))) {
        ShowMessage(owner, "No browser could open the help page " + path);
    }
}

}  // namespace tovrek::ui
