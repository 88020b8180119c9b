// What every harness needs before its first input: a private platform directory (registry
// hives, kernel objects, window endpoints) under $TMPDIR, so that a run touches nothing of the
// user's and parallel runs never meet. The directory is removed when the process exits normally.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/state_dirs.h"
#include "system/install_paths.h"

namespace tovrek::fuzzing {

inline std::string &PrivateDir() {
    static std::string dir;
    return dir;
}

// Creates the directory once and points TOVREK_PLATFORM_DIR at it; answers its path.
inline const std::string &UsePrivatePlatformDir() {
    std::string &dir = PrivateDir();
    if (!dir.empty()) {
        return dir;
    }
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrek-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("tovrek fuzz: mkdtemp");
        std::abort();
    }
    dir = pattern;
    ::setenv("TOVREK_PLATFORM_DIR", dir.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(PrivateDir(), ignored);
    });
    return dir;
}

// An installed system under the private directory ("<dir>/root" with its BIN and Data), so that
// what the code logs reaches the logs at once instead of waiting out the retries on a log that
// cannot exist. Only for harnesses linked with the system layer. Answers the install root.
inline std::string UsePrivateInstallRoot() {
    const std::string root = UsePrivatePlatformDir() + "/root";
    if (!platform::MakeDirectories(root + "/BIN", 0700) ||
        !platform::MakeDirectories(root + "/Data", 0700) ||
        !system::PublishBinDirectory(root + "/BIN")) {
        std::fprintf(stderr, "tovrek fuzz: cannot install under %s\n", root.c_str());
        std::abort();
    }
    return root;
}

// Reads a little-endian value of the input's first bytes and moves past them; 0 once the
// input is used up.
template <typename T>
T Take(const uint8_t *&data, size_t &size) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T) && size > 0; ++i, ++data, --size) {
        value |= static_cast<uint64_t>(*data) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace tovrek::fuzzing
