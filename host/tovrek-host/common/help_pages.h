// The help pages of the windows under the install root's "help" folder.
#pragma once

#include <string>

namespace tovrek::host {

// Where the pages come with the programs: share/tovrek/help of the installation, or the
// build tree's ui/help.
std::string HelpSourceDirectory();

// Copies every page into installRoot + "/help" (each whole or absent); false with *error when
// one cannot be copied.
bool InstallHelpPages(const std::string &installRoot, std::string *error);

}  // namespace tovrek::host
