// Starts one of the loopback servers of this folder as a child process of the test, on a port
// of its own, and stops it (SIGKILL) when asked or when it goes out of scope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovrek::test {

class LoopbackServer {
public:
    // `script` is a file of tests/support/network_servers ("rtsp_server.py"); the port is picked
    // here and passed as --port. Fails the test when the server does not say READY in 15 s.
    LoopbackServer(std::string newScript, std::vector<std::string> newArgs)
        : script(std::move(newScript)), args(std::move(newArgs)), port(FreeLoopbackPort()) {
        Start();
    }

    int Port() const { return port; }
    std::string Url(const std::string &scheme, const std::string &path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

    // Kills the server at once, as a camera that loses power.
    void Kill() {
        if (child) {
            child->Kill(SIGKILL);
            child->Wait(5000);
            child.reset();
        }
    }
    // Starts it again on the same port.
    void Start() {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(TOVREK_NETWORK_SERVERS_DIR) + "/" + script,
                                      "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        child = std::make_unique<ChildProcess>(ChildProcess::StartProgram(argv));
        std::string seen;
        EXPECT_TRUE(WaitForLine(*child, "READY", &seen, 15000)) << script << ": " << seen;
    }

private:
    std::string script;
    std::vector<std::string> args;
    int port;
    std::unique_ptr<ChildProcess> child;
};

}  // namespace tovrek::test
