// One growing log read line by line: the running host's event lines and 'logs --follow' both
// follow the history and error logs with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::host {

// Owned by one thread (the host's, or the 'logs' command's).
class LogFollower {
public:
    // Where the first NewLines begins: the whole log, or only what is written from now on.
    enum class From { kStart, kEnd };

    LogFollower() = default;
    LogFollower(const std::string &filePath, From from) { Open(filePath, from); }

    void Open(const std::string &filePath, From from);
    // The complete lines written since the last call, without their CR LF. A line still being
    // written comes with a later call; a log cut or replaced by a shorter one is read again from
    // its start. None while the log is missing.
    std::vector<std::string> NewLines();
    const std::string &Path() const { return path; }

private:
    std::string path;
    uintmax_t offset = 0;
};

}  // namespace tovrek::host
