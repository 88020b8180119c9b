// Reads the new whole lines of a log that another process appends to.
#include "host/tovrek-host/common/log_follower.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovrek::host {

namespace fs = std::filesystem;

// Follows a log by the byte offset up to which whole lines were handed out. Open sets it to 0 or
// to the current size, and NewLines reads from there to the end of the file. With kEnd and no file
// yet the offset is 0, so a log created later is read in full.
void LogFollower::Open(const std::string &filePath, From from) {
    path = filePath;
    offset = 0;
    if (from == From::kEnd) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        offset = error ? 0 : size;
    }
}

std::vector<std::string> LogFollower::NewLines() {
    std::vector<std::string> lines;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return lines;
    }
    if (size < offset) {
        offset = 0;  // the log was cut or replaced
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return lines;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = chunk.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    // Moves only past the last newline: "ab\ncd" adds 3 and leaves "cd" for a later call.
    offset += start;
    return lines;
}

}  // namespace tovrek::host
