// bremlint: started by the host in a user's logon session; shows nothing unless a security call
// fails, and always exits with code 0. Its only argument is "--version", for people checking an
// installation; any other arguments are ignored, as the host passes none.
#include <cstdio>
#include <cstring>

#include "admin/admin_start.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("bremlint %s (%s build)\n", TOVREK_VERSION, TOVREK_BUILD_TYPE);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    tovrek::admin::AdminStartApp app;
    return app.Run();
}
