// The help pages of the windows: our own HTML pages under the install root's "help" folder,
// opened in the desktop's browser.
#pragma once

#include <QWidget>

#include <string>

namespace tovrek::ui {

// The page of a topic ("cameralist", "camerasetup", "preview"): install root + "/help/" +
// topic + ".html".
std::string HelpPagePath(const char *topic);
// Opens the topic's page; tells the user in a message box over owner when the page is not
// installed or no browser takes it.
void OpenHelp(QWidget *owner, const char *topic);

}  // namespace tovrek::ui
