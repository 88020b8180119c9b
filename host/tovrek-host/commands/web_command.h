// tovrek-host web: the users of the web server.
#pragma once

#include <string>
#include <vector>

namespace tovrek::host::web {

int WebCommand(const std::vector<std::string> &args);

}  // namespace tovrek::host::web
