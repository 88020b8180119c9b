// tovrek-host web: the users of the web server.
#pragma once

#include <string>
#include <vector>

namespace web {

int WebCommand(const std::vector<std::string> &args);

}  // namespace web
