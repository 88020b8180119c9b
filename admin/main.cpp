// bremlint: started by the host in a user's logon session; takes no arguments, shows nothing
// unless a security call fails, and always exits with code 0.
#include "admin/admin_start.h"

int main() {
    bremlint::AdminStartApp app;
    return app.Run();
}
