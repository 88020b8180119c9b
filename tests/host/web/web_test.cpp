// The host's web server as a user meets it: 'tovrek-host run' with a synthetic camera serves the
// install root's files byte for byte and nothing outside it, live MJPEG that decodes, a status
// for dashboards and controls only to a logged-in user with the page's token, over HTTPS where
// it must; stalled viewers and idle connections cost the cameras nothing. Plus the server's
// own rules (paths, settings, hashes, JPEG) in process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/tovrek-host/web/live_view.h"
#include "host/tovrek-host/web/password_hash.h"
#include "host/tovrek-host/web/web_server.h"
#include "host/tovrek-host/web/web_settings.h"
#include "platform/base/text_forms.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"
#include "tests/host/host_fixture.h"
#include "tests/support/jpeg_reading.h"
#include "tests/support/test_support.h"

namespace tovrek::host::web {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::Eventually;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;

// ---- In process: the server's rules

struct PathCase {
    const char *path;
    // The answer ServablePath must give for this path. The table has three paths that are served
    // and eleven that are not, so a rule that lets too much through shows up as a failing false
    // row.
    bool servable;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it a failing case
// would be shown as the raw bytes of the struct, a pointer among them.
void PrintTo(const PathCase &c, std::ostream *out) {
    *out << c.path;
}

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, OnlyPlainPathsOfServedTypesUnderDataAndAlarm) {
    // This asks the rule about the text of the path alone, with no server or file behind it.
    // PagesAndPicturesAreServedAsWrittenAndNothingOutsideTheRoot sends similar paths over a
    // socket, where decoding and links come in as well.
    EXPECT_EQ(ServablePath(GetParam().path), GetParam().servable) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestPath,
    ::testing::Values(
        PathCase{"/Data/index.html", true}, PathCase{"/Alarm/Cam0/JPG/00000001.jpg", true},
        PathCase{"/Alarm/History.html", true},
        // What the pages do not link: logs, messages, index files, the store.
        PathCase{"/Data/History.log", false}, PathCase{"/PostBox/a.msg", false},
        PathCase{"/Alarm/Cam0/JPG/Ftp/00000001.ipr", false}, PathCase{"/index.html", false},
        // Every way out, and the hidden temporaries of writers.
        PathCase{"/Data/../Data/index.html", false}, PathCase{"/Alarm/./index.html", false},
        PathCase{"/Alarm//index.html", false}, PathCase{"/Alarm/.x.jpg.part.jpg", false},
        PathCase{"/Alarm\\..\\x.html", false}, PathCase{"/Data", false}, PathCase{"/Data/", false}),
    [](const ::testing::TestParamInfo<PathCase> &param) {
        // A test's name may hold letters and digits but no slashes or dots, so the index stands in
        // for the path: Path0 is /Data/index.html. A row put in the middle renumbers the ones
        // after it.
        return "Path" + std::to_string(param.index);
    });

TEST(RequestPathNul, ANulInsideThePathIsRefused) {
    // The explicit length carries the bytes past the NUL into the string: 16 for /Data/index.html,
    // 1 for the NUL and 4 for .jpg make 21. Built from the literal alone, the string would stop at
    // the NUL and be a path that is served.
    EXPECT_FALSE(ServablePath(std::string("/Data/index.html\0.jpg", 21)));
}

// One row of the rule on where the server may listen: the address, which of the two protections
// are configured, and whether ListenProblem has to accept that combination.
struct ListenCase {
    const char *address;
    bool tls;
    bool user;
    bool allowed;
};

void PrintTo(const ListenCase &c, std::ostream *out) {
    *out << c.address << (c.tls ? " tls" : "") << (c.user ? " user" : "");
}

class ListenRule : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenRule, AnAddressOthersReachNeedsTlsAndAUser) {
    const ListenCase &c = GetParam();
    WebConfig config;
    config.address = c.address;
    if (c.tls) {
        config.certFile = "/c.pem";
        config.keyFile = "/k.pem";
    }
    if (c.user) {
        // An empty user is enough, because the rule asks whether there is a user and not what its
        // password is.
        config.users.push_back(WebUser{});
    }
    EXPECT_EQ(ListenProblem(config).empty(), c.allowed) << ListenProblem(config);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenRule,
                         ::testing::Values(ListenCase{"127.0.0.1", false, false, true},
                                           ListenCase{"127.0.0.2", false, false, true},
                                           ListenCase{"::1", false, false, true},
                                           ListenCase{"0.0.0.0", false, true, false},
                                           ListenCase{"0.0.0.0", true, false, false},
                                           ListenCase{"192.168.1.5", true, true, true},
                                           ListenCase{"::", false, false, false}),
                         [](const ::testing::TestParamInfo<ListenCase> &param) {
                             return "Case" + std::to_string(param.index);
                         });

TEST(WebFields, AssignmentsAreCheckedAndUnknownFieldsLeftToTheOthers) {
    // One record and one port go through all the rows in order, so the checks at the end also
    // prove that a refused assignment leaves the value accepted before it in place.
    WebRecord record = DefaultWebRecord();
    int32_t port = 16080;
    struct Case {
        const char *assignment;
        // Whether the field belongs to the web settings at all. A refused web field has known true
        // and accepted false; smtp.url has both false, which lets the caller offer it to another
        // group of settings.
        bool known;
        bool accepted;
    };
    const Case cases[] = {
        {"web.port=8443", true, true},          {"web.port=65536", true, false},
        {"web.port=-1", true, false},           {"web.port=0", true, true},
        {"web.address=::", true, true},         {"web.address=cam.example", true, false},
        {"web.certFile=cert.pem", true, false}, {"web.keyFile=/etc/k.pem", true, true},
        {"smtp.url=smtp://x", false, false}};
    for (const Case &c : cases) {
        // Reset for each row, so that a value left over from the row before cannot pass for an
        // answer about this one.
        bool known = false;
        std::string error;
        EXPECT_EQ(ApplyWebAssignment(record, port, c.assignment, &known, &error), c.accepted)
            << c.assignment << ": " << error;
        EXPECT_EQ(known, c.known) << c.assignment;
    }
    // The port went to 8443, stayed there through the refused 65536 and -1, and then became 0. In
    // the same way the address keeps :: after the refused host name, and certFile is still empty
    // because a relative path was its one assignment.
    EXPECT_EQ(port, 0);
    EXPECT_STREQ(record.address, "::");
    EXPECT_STREQ(record.certFile, "");
    EXPECT_STREQ(record.keyFile, "/etc/k.pem");
}

TEST(PasswordHash, SaltedSoEqualPasswordsHashApartAndOnlyTheRightOneVerifies) {
    WebRecord record = DefaultWebRecord();
    std::string error;
    ASSERT_TRUE(SetUserPassword(record, "alice", "correct horse", &error)) << error;
    ASSERT_TRUE(SetUserPassword(record, "bob", "correct horse", &error)) << error;
    // The first refusal is for the password's length and the next for the name, whose password
    // would do. Neither may leave a half-made entry, which the count of two after them checks.
    EXPECT_FALSE(SetUserPassword(record, "carol", "short", &error));
    EXPECT_FALSE(SetUserPassword(record, "../x", "long enough", &error));
    ASSERT_EQ(record.userCount, 2u);
    const WebUser &alice = record.users[0];
    const WebUser &bob = record.users[1];
    // Both users have the same password, so different salts are what makes the stored hashes
    // differ. Equal hashes would show from the record alone that two users share a password.
    EXPECT_NE(std::memcmp(alice.salt, bob.salt, sizeof alice.salt), 0);
    EXPECT_NE(std::memcmp(alice.hash, bob.hash, sizeof alice.hash), 0);
    EXPECT_GE(alice.iterations, 100000u);
    EXPECT_TRUE(VerifyPassword(alice, "correct horse"));
    // One letter short of the right password, to catch a comparison that accepts a prefix.
    EXPECT_FALSE(VerifyPassword(alice, "correct hors"));
    EXPECT_FALSE(VerifyPassword(alice, ""));
    // The password itself is nowhere in the record.
    const std::string bytes(reinterpret_cast<const char *>(&record), sizeof record);
    // The search covers the raw bytes of the whole record, padding and unused user slots included,
    // so a copy of the password left in a scratch field would be found too.
    EXPECT_EQ(bytes.find("correct horse"), std::string::npos);
    // A new password replaces the old one for the same name.
    ASSERT_TRUE(SetUserPassword(record, "alice", "battery staple", &error));
    // The entry is replaced where it stands: the count stays two and alice is still at index 0,
    // which the next two checks depend on.
    EXPECT_EQ(record.userCount, 2u);
    EXPECT_TRUE(VerifyPassword(record.users[0], "battery staple"));
    EXPECT_FALSE(VerifyPassword(record.users[0], "correct horse"));
    EXPECT_TRUE(RemoveUser(record, "alice"));
    EXPECT_EQ(UserNames(record), std::vector<std::string>{"bob"});
}

// A decoded picture, top row first (the PNG screenshots are read into one too).
using Decoded = tovrek::test::DecodedJpeg;
using tovrek::test::DecodeJpeg;

TEST(LiveJpeg, BottomUpFramesComeOutUprightAndPartialFramesKeepTheirWholeRows) {
    // 16 x 16, bottom-up: the first 8 rows in memory are the lower half (blue), the rest red.
    const int width = 16;
    // 16 pixels of 3 bytes make rows of 48 bytes, already a multiple of four, so a layout with
    // padded rows and one without are the same here.
    std::vector<uint8_t> frame(static_cast<size_t>(width) * 16 * 3);
    for (int row = 0; row < 16; ++row) {
        for (int x = 0; x < width; ++x) {
            // Frames hold blue, green and red in that order, whereas the decoded picture holds red
            // first. The test therefore also catches swapped colours, not just a picture that is
            // upside down.
            uint8_t *pixel = &frame[(static_cast<size_t>(row) * width + x) * 3];
            pixel[0] = row < 8 ? 255 : 0;  // blue
            pixel[2] = row < 8 ? 0 : 255;  // red
        }
    }
    std::string jpeg;
    std::string error;
    ASSERT_TRUE(EncodeLiveJpeg(width, 16, frame.data(), frame.size(), 90, &jpeg, &error)) << error;
    Decoded decoded;
    ASSERT_TRUE(DecodeJpeg(jpeg, &decoded));
    ASSERT_EQ(decoded.width, 16);
    ASSERT_EQ(decoded.height, 16);
    // JPEG is lossy, so the colours are compared with a threshold and not for equality. Index 0 is
    // the red of the top left pixel; (15 * 16) * 3 + 2 = 722 is the blue of the first pixel in the
    // last row.
    EXPECT_GT(decoded.rgb[0], 200);                  // top-left red
    EXPECT_GT(decoded.rgb[(15 * 16) * 3 + 2], 200);  // bottom-left blue
    // A header taller than the pixels (a frame above what the section holds): the rows present.
    ASSERT_TRUE(EncodeLiveJpeg(width, 40, frame.data(), frame.size(), 90, &jpeg, &error));
    ASSERT_TRUE(DecodeJpeg(jpeg, &decoded));
    // The buffer has 768 bytes and a row takes 48, so 16 of the 40 announced rows are there. The
    // encoder must shorten the picture and not read past the buffer.
    EXPECT_EQ(decoded.height, 16);
    // Nothing usable: no encode, no crash.
    EXPECT_FALSE(EncodeLiveJpeg(width, 16, frame.data(), 10, 90, &jpeg, &error));
    EXPECT_FALSE(EncodeLiveJpeg(0, 16, frame.data(), frame.size(), 90, &jpeg, &error));
    // The negative of INT32_MIN does not fit in 32 bits, so code that turns a negative height
    // round by negating it has to refuse this value first.
    EXPECT_FALSE(EncodeLiveJpeg(width, INT32_MIN, frame.data(), frame.size(), 90, &jpeg, &error));
}

// ---- The running host

// args[0]: a file that becomes standard input (not a terminal: the password is read from it).
TOVREK_CHILD(HostWithInput) {
    // The descriptor that dup2 puts on standard input does not inherit O_CLOEXEC. It stays open in
    // the program started below, while the original one closes by itself.
    const int input = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) {
        return 126;
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // The first argument was the input file for this wrapper; the host gets the rest as its own
    // command line. AddUser uses this to hand over a password without a terminal.
    return tovrek::test::ExecProgram(tovrek::test::HostPath(),
                                     std::vector<std::string>(args.begin() + 1, args.end()));
}

TOVREK_CHILD(Program) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // The first argument is the program and the rest are its arguments. Its errors go to standard
    // output, so a test that reads the output can show why openssl or the browser failed.
    return tovrek::test::ExecProgram(args[0],
                                     std::vector<std::string>(args.begin() + 1, args.end()));
}

// A connected socket to the port, or -1; receiveBuffer > 0 shrinks the receive buffer first.
int Connect(int port, int receiveBuffer = 0, bool blocking = true) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    // The size has to be set before connect, because the TCP window is negotiated in the
    // handshake. A small buffer makes a viewer that does not read hold the server up after a few
    // kilobytes.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A non-blocking connect normally reports EINPROGRESS, which counts as success here. The
    // caller then holds a descriptor whose connection may not be established yet, which is enough
    // for the idle connections it is used for.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        !(errno == EINPROGRESS && !blocking)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the raw request bytes and reads until the server closes (or 10 s pass).
std::string RawExchange(int port, const std::string &request) {
    const int fd = Connect(port);
    if (fd < 0) {
        return "";
    }
    // The limit applies to each recv call, so it starts again whenever bytes arrive. A reply that
    // keeps coming may take longer than 10 s altogether.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The result is ignored on purpose: the server may refuse a request and close while the rest
    // is still being sent. MSG_NOSIGNAL turns the broken pipe into an error code, where a SIGPIPE
    // would end the test program. What counts is the reply.
    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[65536];
    ssize_t n;
    // A close, a reset and a time-out all end the loop, and what came before is returned. A server
    // that says nothing therefore gives an empty reply, which StatusCode turns into 0.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

std::string RawGet(int port, const std::string &target) {
    // The target goes out exactly as given, with no clean-up of dots, backslashes or escapes, so
    // the server meets those forms itself. Connection: close makes the server end the exchange,
    // which saves RawExchange from waiting out its time limit.
    return RawExchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The peak resident memory of a process in KiB (VmHWM), or -1.
long PeakKiB(pid_t pid) {
    // VmHWM is the highest value so far and does not go down when memory is freed. The difference
    // of two readings therefore shows a peak between them even if it was over before the second
    // reading.
    const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A connection to the port from a source address of 127.0.0.0/8, or -1.
int ConnectFrom(const std::string &source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends head, then filler again and again (up to maxBytes) until the server answers; returns
// the answer (read until the server closes or 15 s pass) and in *sent what went out.
std::string Flood(int port, const std::string &head, const std::string &filler, size_t maxBytes,
                  size_t *sent) {
    const int fd = Connect(port);
    *sent = 0;
    if (fd < 0) {
        return "";
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // This deadline covers the whole exchange. The poll below waits at most 100 ms at a time, so
    // the deadline is looked at again even when nothing happens on the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string reply;
    size_t offset = 0;  // into head, then into filler
    bool inHead = true;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sending stops at the first byte of an answer or at the limit. From then on the loop just
        // reads, since asking for POLLOUT on a writable socket would make poll return at once,
        // again and again.
        const bool sending = reply.empty() && *sent < maxBytes;
        pollfd one{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&one, 1, 100) <= 0) {
            continue;
        }
        // Reading comes before sending, so an answer is noticed before more filler goes out. If it
        // came second, *sent would grow after the refusal and blur the bound that the caller
        // checks.
        if ((one.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
            continue;
        }
        const std::string &piece = inHead ? head : filler;
        // A non-blocking send may take just part of a piece. The offset marks where the next round
        // goes on, so the head and the chunks of the filler reach the server unbroken. The last
        // piece may carry *sent a little past maxBytes.
        const ssize_t n = ::send(fd, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            offset += static_cast<size_t>(n);
            if (offset == piece.size()) {
                offset = 0;
                // The head goes out once; after it the filler repeats from its start for as long
                // as the loop sends.
                inHead = false;
            }
        }
    }
    ::close(fd);
    return reply;
}

int StatusCode(const std::string &reply) {
    // Nine characters make up "HTTP/1.1 " and the number follows. Anything else, such as an empty
    // reply or the bytes of a TLS server, gives 0, which equals no status a test expects.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// The text between the first `before` and the next `after`; "" when there is none.
std::string Between(const std::string &text, const std::string &before, const std::string &after) {
    const size_t start = text.find(before);
    // The second search starts behind the first text, so an earlier copy of the closing text does
    // not matter. When the first text is missing, start is passed on as npos and leads to the
    // empty result below.
    const size_t end = start == std::string::npos ? start : text.find(after, start + before.size());
    return end == std::string::npos
               ? ""
               : text.substr(start + before.size(), end - start - before.size());
}

std::string Body(const std::string &reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The first number after "key": in a JSON text, for the camera fields the host gives.
double JsonNumber(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    // The offset skips the key, its two quotes and the colon: 6 characters for "fps":. A missing
    // key gives -1, so a failed request cannot be taken for a true 0, which the waits for
    // liveViewers to reach 0 depend on.
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

// Reads multipart parts from an open MJPEG response: the JPEG bytes of each.
class MjpegReader {
public:
    // The reader takes over the socket and closes it in its destructor, so the caller must not
    // close it as well.
    explicit MjpegReader(int socketFd) : fd(socketFd) {
        // Only a stalled stream waits this long; a host under ThreadSanitizer beside another
        // test took more than 10 s to its first frame.
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~MjpegReader() { ::close(fd); }
    // The response's own header, filled in by the first NextJpeg call that receives all of it. It
    // is empty before that, so tests look at it after they have asked for a frame.
    std::string head;
    // Next JPEG of the stream; "" when the stream ended or stalled for 10 s.
    std::string NextJpeg() {
        // Each round first tries to cut a whole part out of what has been received and reads more
        // if that fails. A part may be spread over several reads, and one read may bring several
        // parts, so the bytes left over wait in buffer for the next call.
        for (;;) {
            const size_t part = buffer.find("Content-Length: ");
            if (part != std::string::npos) {
                const size_t start = buffer.find("\r\n\r\n", part);
                if (start != std::string::npos) {
                    // The name and its colon and space are 16 characters, and stoul stops at the
                    // line's end. The picture starts 4 bytes after the start of the blank line and
                    // is taken only when all of its length has arrived.
                    const size_t length = std::stoul(buffer.substr(part + 16));
                    if (buffer.size() >= start + 4 + length) {
                        std::string jpeg = buffer.substr(start + 4, length);
                        // This erases up to the end of the picture. The line break and the
                        // boundary before the next part stay at the front, and the next search for
                        // Content-Length passes over them.
                        buffer.erase(0, start + 4 + length);
                        return jpeg;
                    }
                }
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return "";
            }
            buffer.append(chunk, static_cast<size_t>(n));
            // The response header is cut off once, before the first part is looked for. From then
            // on head is not empty, so the headers of later parts are left for the parsing above.
            if (head.empty()) {
                const size_t end = buffer.find("\r\n\r\n");
                if (end != std::string::npos) {
                    head = buffer.substr(0, end + 4);
                    buffer.erase(0, end + 4);
                }
            }
        }
    }

private:
    int fd;
    // Bytes received but not yet handed out. It can hold the start of a picture, or several whole
    // ones, between two calls.
    std::string buffer;
};

// Runs the real host in a child process against an install root of its own. A test prepares
// cameras, users and settings, then calls Start, which returns once the host is ready; TearDown
// stops a host that is still running.
class WebHostTest : public tovrek::test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        const Result installed = Host({"install", "--root", installRoot});
        ASSERT_EQ(installed.code, 0) << installed.output;
        port = tovrek::test::FreeLoopbackPort();
        ASSERT_GT(port, 0);
        // The port is stored before Start, so the host listens where the tests connect, and two
        // tests running side by side do not ask for the same fixed port.
        Comm({"web.port=" + std::to_string(port)});
    }

    void TearDown() override {
        // The flag is also set when Start gave up waiting, so a host that never got ready is still
        // stopped here, while a test that called Stop itself does not stop it twice.
        if (running) {
            Stop();
        }
        HostFixture::TearDown();
    }

    void AddUser(const std::string &name, const std::string &password) {
        // The password goes through a file on standard input and not through the command line. The
        // file lies beside the install root, and it is removed before the result is checked so
        // that a failure does not leave it behind.
        const std::string input = installRoot + "/../password.txt";
        WriteFileBytes(input, password + "\n");
        const Result result =
            tovrek::test::RunChild("HostWithInput", {input, "web", "user", "add", name});
        fs::remove(input);
        ASSERT_EQ(result.code, 0) << result.output;
    }

    void AddCamera(const std::vector<std::string> &scene = {}) {
        std::vector<std::string> args = {"synthetic", "add", "--name", "Test Door", "--rate", "10"};
        args.insert(args.end(), scene.begin(), scene.end());
        // The synthetic device has to be there first, because the second command adds a camera on
        // it by its name. The test calls the device "Test Door" and the camera "Door"; the camera
        // is number 0 in the paths and requests below.
        Result result = Host(args);
        ASSERT_EQ(result.code, 0) << result.output;
        result =
            Host({"cameras", "add", "--device", "Test Door", "--name", "Door", "leaveImmediate=1"});
        ASSERT_EQ(result.code, 0) << result.output;
    }

    void Start(const std::vector<std::string> &flags = {}) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        run = std::make_unique<ChildProcess>(ChildProcess::Start("Host", args));
        // Set before the wait for the host's ready line. If that wait fails, the process still
        // exists and TearDown has to end it.
        running = true;
        std::string line;
        while (run->ReadOutputLine(&line, 30000)) {
            seen += line + "\n";
            // The host prints this line when it is up, and tests may connect from then on. The
            // lines until then are kept in seen, for the failure message and for the test that
            // looks for the port's holder.
            if (line.find("control from another shell") != std::string::npos) {
                return;
            }
        }
        FAIL() << seen;
    }

    void Stop() {
        // Cleared first, so that a failure further down does not make TearDown stop the same
        // process again.
        running = false;
        run->Kill(SIGTERM);
        // The output is read to its end before Wait. A host with much to say, such as a
        // sanitizer's report, could otherwise block on a full pipe and never exit.
        const std::string rest = run->ReadAllOutput(60000);
        // A sanitizer's report of the host ends up here too.
        EXPECT_EQ(run->Wait(), 0) << rest.substr(rest.size() > 20000 ? rest.size() - 20000 : 0);
    }

    std::string CliStatus() { return Host({"status"}).output; }

    // The fps the host reports of camera 0 through its control socket, averaged over a few
    // refreshes.
    double AnalysedFps() {
        double sum = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string status = CliStatus();
            const size_t at = status.find("\"Door\": ");
            // The fps follows the 8 characters of "Door":  with its space. A status without the
            // camera counts as 0 and pulls the average down, so a camera that drops out for a
            // moment is seen as a slower one.
            sum += at == std::string::npos ? 0 : std::atof(status.c_str() + at + 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        return sum / 4;
    }

    std::unique_ptr<ChildProcess> run;
    bool running = false;
    std::string seen;
    int port = 0;
};

TEST_F(WebHostTest, PagesAndPicturesAreServedAsWrittenAndNothingOutsideTheRoot) {
    AddCamera({"--scene", "still"});
    // A picture and pages of the tree, and links the owner (or an intruder) left in it.
    const std::string jpgDir = installRoot + "/Alarm/Cam0/JPG";
    fs::create_directories(jpgDir);
    std::string picture = "\xff\xd8\xff\xe0 not really a picture";
    // Larger than the 64 KiB that RawExchange reads at a time, so the comparison further down
    // covers a body that arrives in several pieces.
    picture += std::string(300000, '\x5a');
    WriteFileBytes(jpgDir + "/00000001.jpg", picture);
    const std::string outside = installRoot + "/../outside";
    fs::create_directories(outside);
    WriteFileBytes(outside + "/secret.html", "secret");
    // These two links have names that would be served but lead out of the root, one as a file and
    // one as a directory on the way. The rule on path texts cannot see that; the server has to
    // look at where the link ends.
    fs::create_symlink(outside + "/secret.html", installRoot + "/Alarm/leave.html");
    fs::create_symlink(outside, installRoot + "/Alarm/outdir");
    // The counterpart to the links above: its target lies inside the root and is of a served type,
    // so it must answer 200. Refusing all links would fail here.
    fs::create_symlink("../Data/index.html", installRoot + "/Alarm/inside.html");
    WriteFileBytes(installRoot + "/Alarm/.hidden.html", "hidden");
    WriteFileBytes(installRoot + "/Data/History.log", "log");
    // Inside the root, but what it leads to is never served.
    WriteFileBytes(installRoot + "/Data/Error.log", "secret errors\n");
    // The link's own name ends in .html but its target is a log. The type has to be judged on the
    // target, or a link would open files that cannot be asked for directly.
    fs::create_symlink("../Data/Error.log", installRoot + "/Alarm/errors.html");
    Start({"--no-detect"});
    // The page is written by the running host, so it may not be there yet when Start returns.
    ASSERT_TRUE(Eventually([&] { return fs::exists(installRoot + "/Data/index.html"); }));

    const std::string page = RawGet(port, "/Data/index.html");
    EXPECT_EQ(StatusCode(page), 200) << page;
    EXPECT_EQ(Body(page), ReadFileBytes(installRoot + "/Data/index.html"));
    EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos) << page;
    // Pages are rewritten under the same name, so a browser has to ask again each time. An alarm
    // picture may be kept for 300 seconds, as the check on the image shows.
    EXPECT_NE(page.find("Cache-Control: no-cache\r\n"), std::string::npos) << page;
    const std::string image = RawGet(port, "/Alarm/Cam0/JPG/00000001.jpg");
    EXPECT_EQ(StatusCode(image), 200);
    EXPECT_EQ(Body(image), picture);
    EXPECT_NE(image.find("Content-Type: image/jpeg\r\n"), std::string::npos);
    EXPECT_NE(image.find("Cache-Control: max-age=300\r\n"), std::string::npos);
    // Revalidation by the tag the server gave.
    const std::string tag = Between(image, "ETag: ", "\r\n");
    // More than two characters means more than an empty pair of quotes; an empty tag would make
    // the 304 below prove little.
    ASSERT_GT(tag.size(), 2u) << image.substr(0, 300);
    const std::string again = RawExchange(
        port, "GET /Alarm/Cam0/JPG/00000001.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " +
                  tag + "\r\nConnection: close\r\n\r\n");
    // The same tag sent back means that the client's copy is still good, so the server answers
    // without sending the picture again.
    EXPECT_EQ(StatusCode(again), 304);
    EXPECT_EQ(StatusCode(RawGet(port, "/Alarm/inside.html")), 200);

    for (const char *target :
         {"/Data/../Data/index.html", "/Alarm/..%2f..%2foutside/secret.html",
          "/Alarm/%2e%2e/%2e%2e/outside/secret.html", "/Data/index.html%00.jpg",
          "/Alarm/leave.html", "/Alarm/outdir/secret.html", "/Alarm/.hidden.html",
          "/Data/History.log", "//etc/passwd", "/etc/passwd",
          "/Alarm\\..\\..\\outside\\secret.html", "http://127.0.0.1/../outside/secret.html",
          "/Alarm/Cam0/JPG/nothing.jpg", "/Alarm/errors.html"}) {
        const std::string reply = RawGet(port, target);
        EXPECT_EQ(StatusCode(reply), 404) << target << "\n" << reply;
        // Several of the targets contain this word themselves, as do the files they aim at. The
        // check therefore fails both when a file's contents come out and when the error page
        // repeats the path that was asked for.
        EXPECT_EQ(reply.find("secret"), std::string::npos) << target;
    }

    // A header beyond the server's bound gets 431, never a page; the next request is served
    // as before.
    const std::string huge =
        RawExchange(port, "GET /Data/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                              std::string(200000, 'a') + "\r\n\r\n");
    EXPECT_EQ(StatusCode(huge), 431) << huge.substr(0, 200);
    EXPECT_EQ(StatusCode(RawGet(port, "/Data/index.html")), 200);
    const std::string body =
        RawExchange(port,
                    "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                    "100000000\r\nConnection: close\r\n\r\nuser=a");
    // The request announces 100,000,000 bytes and sends six. An answer within the time limit shows
    // that the length is judged from the header, without waiting for the body.
    EXPECT_EQ(StatusCode(body), 413) << body.substr(0, 200);
}

TEST_F(WebHostTest, LiveFramesDecodeAndGoOnAcrossACameraRestart) {
    AddCamera({"--scene", "intruder", "--size", "320x240"});
    Start({"--no-detect"});
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    // There is no Connection: close here, because the response is a stream that stays open while
    // the test restarts the camera.
    const std::string request = "GET /live/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    MjpegReader stream(fd);
    for (int i = 0; i < 3; ++i) {
        Decoded frame;
        ASSERT_TRUE(DecodeJpeg(stream.NextJpeg(), &frame)) << "frame " << i;
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
    }
    // The header is checked after the frames because it is NextJpeg that fills it in.
    EXPECT_NE(stream.head.find("Content-Type: multipart/x-mixed-replace; boundary=tovrekframe"),
              std::string::npos)
        << stream.head;
    EXPECT_NE(stream.head.find("Cache-Control: no-store"), std::string::npos);

    const std::string snapshot = RawGet(port, "/live/0.jpg");
    ASSERT_EQ(StatusCode(snapshot), 200);
    Decoded still;
    EXPECT_TRUE(DecodeJpeg(Body(snapshot), &still));
    EXPECT_EQ(StatusCode(RawGet(port, "/live/7")), 404);
    EXPECT_EQ(StatusCode(RawGet(port, "/live/7.jpg")), 404);

    // A changed setting restarts the camera it changed; the open stream carries on after it and
    // a snapshot asked meanwhile answers (a picture, or 503 when none came in time).
    const Result changed = Host({"cameras", "set", "0", "detectFps=4"});
    ASSERT_EQ(changed.code, 0) << changed.output;
    EXPECT_NE(changed.output.find("camera 0 restarted with its new settings"), std::string::npos)
        << changed.output;
    // The command lets go of the camera's mutex before the host reloads under it (it held it,
    // and the reload waited out the store's bound twice and read the record without it).
    EXPECT_EQ(ReadFileBytes(installRoot + "/Data/Error.log").find("held by another process"),
              std::string::npos);
    const int during = StatusCode(RawGet(port, "/live/0.jpg"));
    EXPECT_TRUE(during == 200 || during == 503) << during;
    // These frames come through the connection from before the restart. A stream tied to the old
    // camera instance would end here, and NextJpeg would return an empty text that does not
    // decode.
    for (int i = 0; i < 3; ++i) {
        Decoded frame;
        ASSERT_TRUE(DecodeJpeg(stream.NextJpeg(), &frame)) << "frame after the restart " << i;
    }
}

TEST_F(WebHostTest, StalledViewersAndIdleConnectionsDoNotSlowTheCamera) {
    // Noise makes large pictures, so a viewer that does not read fills its buffers quickly.
    AddCamera({"--scene", "noise", "--size", "640x480"});
    Start({"--no-detect"});
    // Start returns before the camera has reached its rate, and a baseline taken too early would
    // be so low that the comparison below could not fail. The synthetic camera runs at 10 pictures
    // a second.
    ASSERT_TRUE(Eventually([&] { return AnalysedFps() > 3; }, std::chrono::seconds(30)));
    const double before = AnalysedFps();

    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        // Four viewers ask for the stream and never read from it. The 4096 byte receive buffer
        // makes the server's writes back up soon.
        const int fd = Connect(port, 4096);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /live/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        // These connects do not block. Once the host stops accepting, its queue fills up, and a
        // blocking connect would hold up the test at that point.
        const int fd = Connect(port, 0, false);
        if (fd >= 0) {
            idle.push_back(fd);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A camera that waited on a viewer would all but stop; half the rate leaves room for the
    // other tests and sanitizers sharing the cores while the host accepts 600 connections.
    const double during = AnalysedFps();
    EXPECT_GT(during, before * 0.5) << "before " << before << " fps, during " << during;
    // The host holds a bounded number of connections, whatever the clients opened.
    size_t descriptors = 0;
    for ([[maybe_unused]] const auto &entry :
         fs::directory_iterator("/proc/" + std::to_string(run->Pid()) + "/fd")) {
        ++descriptors;
    }
    // The clients opened up to 604 connections, so a host that kept them all would be far above
    // this number.
    EXPECT_LT(descriptors, 200u);

    // The idle connections go first, so that the status requests below have room. The stalled
    // viewers stay open, because it is the server that has to drop them.
    for (int fd : idle) {
        ::close(fd);
    }
    // The viewers that never read are dropped, and the server answers again.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string json = Body(RawGet(port, "/status.json"));
            // An unanswered request gives -1 and not 0, so the wait goes on until the host really
            // reports that no viewer is left.
            return JsonNumber(json, "liveViewers") == 0;
        },
        std::chrono::seconds(60)));
    for (int fd : stalled) {
        ::close(fd);
    }
    EXPECT_GT(AnalysedFps(), before * 0.5);
}

TEST_F(WebHostTest, StatusForDashboardsAndNoControlWithoutAUser) {
    AddCamera({"--scene", "still"});
    Start({"--no-detect"});
    // Read from the settings store that the host uses, so it can be compared with the JSON here
    // and, after the refused request, show that the mode did not change.
    const int32_t mode = system::SettingsStore().GetSystemMode();
    const std::string json = Body(RawGet(port, "/status.json"));
    EXPECT_NE(json.find("\"mode\":" + std::to_string(mode)), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"Door\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"queue\":{\"messages\":0"), std::string::npos) << json;
    ASSERT_TRUE(
        Eventually([&] { return JsonNumber(Body(RawGet(port, "/status.json")), "fps") > 0; }));
    const std::string form = "action=arm";
    const std::string reply =
        RawExchange(port,
                    "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/x-www-form-urlencoded"
                    "\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
    EXPECT_EQ(StatusCode(reply), 403) << reply;
    // The refusal names the command that adds a user, so the owner learns what is missing before
    // the controls can work.
    EXPECT_NE(reply.find("web user add"), std::string::npos);
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), mode);
}

TEST_F(WebHostTest, ALatin1CameraNameIsUtf8InTheJsonThePagesAndTheStatus) {
    AddCamera({"--scene", "still"});
    // Stored as the setup dialog stores it; the last two bytes also read as one UTF-8 letter.
    {
        // The inner block ends the settings object before the host starts and reads the stored
        // record.
        server::CameraSettings settings;
        settings.SetCameraNumber(0);
        ASSERT_EQ(settings.LoadSettings(), system::RecordState::kStored);
        // The literal is split because a hex escape takes in all the hex digits that follow it,
        // and the c, h and e after the letter begin with one. Joined up, it would not be the byte
        // FC followed by che.
        settings.SetCameraName(
            "K\xFC"
            "che \xC3\xA9");
        ASSERT_TRUE(settings.SaveSettings());
    }
    // Each byte above 7F becomes two: FC turns into C3 BC, C3 into C3 83 and A9 into C2 A9. The
    // last two bytes of the name would pass as UTF-8 by themselves, so a converter that leaves
    // valid looking pairs alone would fail here.
    const std::string shown =
        "K\xC3\xBC"
        "che \xC3\x83\xC2\xA9";
    Start({"--no-detect"});
    const std::string json = Body(RawGet(port, "/status.json"));
    EXPECT_TRUE(platform::IsUtf8(json)) << json;
    EXPECT_NE(json.find("\"name\":\"" + shown + "\""), std::string::npos) << json;
    for (const char *page : {"/", "/status", "/camera/0"}) {
        const std::string body = Body(RawGet(port, page));
        EXPECT_TRUE(platform::IsUtf8(body)) << page << "\n" << body;
        // The angle brackets tie the match to the text of an element, so a name that appears just
        // in an attribute or a script does not count.
        EXPECT_NE(body.find(">" + shown + "<"), std::string::npos) << page << "\n" << body;
    }
    EXPECT_NE(CliStatus().find("camera 0 \"" + shown + "\""), std::string::npos) << CliStatus();
}

TEST_F(WebHostTest, AnAddressOthersReachWithoutHttpsIsRefusedAndSaysWhy) {
    Comm({"web.address=0.0.0.0"});
    Start({"--no-detect", "--no-preview"});
    const std::string status = CliStatus();
    EXPECT_NE(status.find("web server not listening: the address 0.0.0.0 is reachable from other "
                          "computers and needs HTTPS"),
              std::string::npos)
        << status;
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/Error.log").find("web server not listening"),
              std::string::npos);
    // Loopback is tried here. The refusal covers the whole listener, so the server does not fall
    // back to serving this computer alone.
    EXPECT_LT(Connect(port), 0);
}

// A certificate for 127.0.0.1, made by the openssl program.
bool MakeCertificate(const std::string &dir) {
    ChildProcess openssl = ChildProcess::Start(
        "Program", {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=tovrek test", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    dir + "/key.pem", "-out", dir + "/cert.pem"});
    openssl.ReadAllOutput();
    return openssl.Wait() == 0;
}

// A client that trusts only the test's certificate. Each password check takes a hash's full
// time, which a loaded machine or a sanitizer build stretches: the time-outs leave room.
// True when a TLS 1.2 handshake offering only these suites succeeds.
bool Tls12HandshakeWith(int port, const char *suites) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // The version is capped because TLS 1.3 has its own list of suites, which
    // SSL_CTX_set_cipher_list does not touch. Without the cap a handshake could succeed with a
    // suite that was not in the given list.
    bool ok = context != nullptr && SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(context, suites) == 1;
    const int fd = Connect(port);
    SSL *ssl = ok && fd >= 0 ? SSL_new(context) : nullptr;
    // A failed step before this leaves ssl null and the result false. Both free functions accept
    // null, so one clean-up serves every outcome; the socket is closed separately because
    // SSL_set_fd does not take it over.
    ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    SSL_free(ssl);
    if (fd >= 0) {
        ::close(fd);
    }
    SSL_CTX_free(context);
    return ok;
}

std::unique_ptr<httplib::SSLClient> TrustingClient(int port, const std::string &certificate) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(certificate.c_str());
    // The test's certificate is its own issuer, so trusting that one file is enough, and a host
    // that presented another certificate would fail each request.
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(30);
    client->set_read_timeout(60);
    client->set_write_timeout(30);
    return client;
}

TEST_F(WebHostTest, HttpsWithUsersLoginTokenAndRateLimitedFailures) {
    const std::string tls = installRoot + "/../tls";
    fs::create_directories(tls);
    ASSERT_TRUE(MakeCertificate(tls));
    AddCamera({"--scene", "still"});
    AddUser("alice", "correct horse battery");
    // The path is made canonical because installRoot + "/../tls" still has dots in it; the
    // settings then hold a plain absolute path that does not depend on the host's working
    // directory.
    Comm({"web.certFile=" + fs::canonical(tls).string() + "/cert.pem",
          "web.keyFile=" + fs::canonical(tls).string() + "/key.pem"});
    EXPECT_NE(Host({"comm", "show"}).output.find("web users = alice"), std::string::npos);
    Start({"--no-detect"});

    auto clientOwner = TrustingClient(port, tls + "/cert.pem");
    httplib::SSLClient &client = *clientOwner;
    // Plain HTTP is not spoken on the port.
    EXPECT_NE(StatusCode(RawGet(port, "/status.json")), 200);

    auto anonymous = client.Get("/status.json");
    ASSERT_TRUE(anonymous) << httplib::to_string(anonymous.error());
    EXPECT_EQ(anonymous->status, 401);
    EXPECT_NE(anonymous->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
    EXPECT_EQ(anonymous->body.find("\"cameras\""), std::string::npos);
    // A client that accepts HTML is sent to the login page, while the request before it, with no
    // such header, got 401 and a Basic challenge that a dashboard can answer.
    httplib::Headers browser = {{"Accept", "text/html"}};
    auto page = client.Get("/", browser);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/login");

    client.set_basic_auth("alice", "correct horse battery");
    auto dashboard = client.Get("/status.json");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
    EXPECT_NE(dashboard->body.find("\"name\":\"Door\""), std::string::npos);
    // Basic credentials read; they never act.
    auto basicControl = client.Post("/control", "action=arm", "application/x-www-form-urlencoded");
    ASSERT_TRUE(basicControl);
    EXPECT_EQ(basicControl->status, 401);

    // A second client without Basic credentials, so that what it may do rests on the session
    // cookie alone.
    auto browserOwner = TrustingClient(port, tls + "/cert.pem");
    httplib::SSLClient &browserClient = *browserOwner;
    auto login = browserClient.Post("/login", "user=alice&password=correct+horse+battery",
                                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303);
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Secure"), std::string::npos) << cookie;
    // A browser sends back just the name and value, so the attributes from the first semicolon on
    // are cut off. Asking for plain text makes the answer to the control request easy to compare.
    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                                      {"Accept", "text/plain"}};
    auto home = browserClient.Get("/", session);
    ASSERT_TRUE(home);
    // The token is in a hidden field of the page, so a client has to be able to read the page to
    // get it. The next two requests differ just in this value.
    const std::string token = Between(home->body, "name=\"csrf\" value=\"", "\"");
    ASSERT_EQ(token.size(), 64u) << home->body;

    // Without the page's token (a form on another site), the cookie alone does nothing.
    auto forged = browserClient.Post("/control", session, "action=arm&csrf=00",
                                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);
    // The mode must not be 3 yet, or the check after the accepted request would pass without that
    // request having done anything.
    EXPECT_NE(system::SettingsStore().GetSystemMode(), 3);
    auto armed = browserClient.Post("/control", session, "action=arm&csrf=" + token,
                                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->status, 200) << armed->body;
    EXPECT_EQ(armed->body.rfind("armed (mode 3)", 0), 0u) << armed->body;
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), 3);
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/History.log")
                  .find("through the web server (web user \"alice\" from 127.0.0.1)"),
              std::string::npos);

    // Failed logins are logged, and after five the address waits, the right password too.
    auto guesserOwner = TrustingClient(port, tls + "/cert.pem");
    httplib::SSLClient &guesser = *guesserOwner;
    // Five wrong tries are still checked and answered 403. The sixth has the right password and
    // gets 429, so the wait is decided before the password is looked at.
    for (int i = 0; i < 5; ++i) {
        auto wrong = guesser.Post("/login", "user=alice&password=guess" + std::to_string(i),
                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 403) << i;
    }
    auto locked = guesser.Post("/login", "user=alice&password=correct+horse+battery",
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 429);
    EXPECT_FALSE(locked->get_header_value("Retry-After").empty());
    // The log is read once, after the refused login, and the copy serves the check for the failed
    // login here and the one for the 60 s wait at the end.
    const std::string errors = ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(errors.find("failed login as \"alice\" from 127.0.0.1"), std::string::npos) << errors;
    // TLS 1.2 only with AEAD suites: a client offering CBC with SHA-1 or SHA-256 MACs gets none.
    EXPECT_TRUE(Tls12HandshakeWith(port, "ECDHE-ECDSA-AES128-GCM-SHA256"));
    EXPECT_FALSE(Tls12HandshakeWith(
        port, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256"));
    EXPECT_NE(errors.find("logins from 127.0.0.1 refused for 60 s"), std::string::npos) << errors;
}

// ---- The server's limits, as a hostile client on this computer tries them

TEST_F(WebHostTest, OversizedAndAmbiguousRequestsAreRefusedBeforeAnyHandler) {
    Start({"--no-detect"});
    // The baseline is taken after the start, so the memory that the host needs anyway is not
    // counted against the floods.
    const long before = PeakKiB(run->Pid());
    ASSERT_GT(before, 0);
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string post = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form;
    struct FloodCase {
        const char *what;
        std::string head;
        std::string filler;
        int status;
    };
    // Each head opens a request that the filler keeps from ending. The chunk size 10000 is
    // hexadecimal, 65,536 bytes, and matches the 0x10000 letters after it, so every chunk is well
    // formed and the total is the one thing to refuse.
    const FloodCase floods[] = {
        {"header lines", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         "X-Filler: " + std::string(90, 'a') + "\r\n", 431},
        {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + std::string(0x10000, 'a') + "\r\n", 413},
        {"a body without a length", post + "\r\n", std::string(65536, 'a'), 411},
    };
    for (const FloodCase &c : floods) {
        size_t sent = 0;
        // Up to 64 MiB are on offer. Less than 32 MiB may go out, which leaves room for what the
        // kernel's buffers take before the refusal arrives.
        const std::string reply = Flood(port, c.head, c.filler, size_t{64} << 20, &sent);
        EXPECT_EQ(StatusCode(reply), c.status) << c.what << ": " << reply.substr(0, 200);
        EXPECT_LT(sent, size_t{32} << 20) << c.what << " was read on and on";
    }
    // Each was refused at its bound: the host never held anything like one flood.
    EXPECT_LT(PeakKiB(run->Pid()) - before, 24 * 1024) << "peak before: " << before << " KiB";

    // What two parsers could read two ways (a proxy in front and this server) is refused.
    struct RawCase {
        const char *what;
        std::string request;
        int status;
    };
    // Together these 80 lines have 790 bytes, so it is their number that is refused and not their
    // size; the flood of header lines above tests the size.
    std::string headers;
    for (int i = 0; i < 80; ++i) {
        headers += "X-A" + std::to_string(i) + ": a\r\n";
    }
    // With a length of 6 the body is user=a, with 7 it is user=ab, so two readers could disagree
    // on where the next request begins. The NUL is added as a single character, because inside a
    // literal it would end the string there.
    const RawCase raws[] = {
        {"both framings", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"two lengths", post + "Content-Length: 6\r\nContent-Length: 7\r\n\r\nuser=ab", 400},
        {"a folded line", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n",
         400},
        {"a NUL",
         std::string("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a") + '\0' + "b\r\n\r\n",
         400},
        {"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"a long request line",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"many headers", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n",
         431},
    };
    for (const RawCase &c : raws) {
        const std::string reply = RawExchange(port, c.request);
        EXPECT_EQ(StatusCode(reply), c.status) << c.what << ": " << reply.substr(0, 200);
    }
    // The same server still answers after all the refusals, so none of them ended it or used up
    // its places.
    EXPECT_EQ(StatusCode(RawGet(port, "/status.json")), 200);
}

TEST_F(WebHostTest, ClientsTricklingTheirRequestsHoldNothingForLong) {
    Start({"--no-detect"});
    // 39 connections of one address, and one of an address of its own that nobody pushes
    // out, send a byte of a request head every half second for as long as they are let.
    std::vector<int> tricklers;
    for (int i = 0; i < 39; ++i) {
        const int fd = Connect(port);
        if (fd >= 0) {
            tricklers.push_back(fd);
        }
    }
    // It has its own source address so that a limit per address, which the 39 others may run into,
    // does not close it early. What ends it has to be the deadline for the head.
    const int lone = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(lone, 0);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t i = 0; !done; ++i) {
            // Once the head is used up its last character, a space, is repeated. The X-Slow value
            // then grows without end, and the blank line that would complete the request is never
            // sent.
            const char c = head[std::min(i, head.size() - 1)];
            for (int fd : tricklers) {
                ::send(fd, &c, 1, MSG_NOSIGNAL);
            }
            ::send(lone, &c, 1, MSG_NOSIGNAL);
            // The trickle's own pace: a byte every half second.
            for (int wait = 0; wait < 10 && !done; ++wait) {
                // The half second is cut into ten short sleeps, so the thread ends soon after done
                // is set and join does not hold up the test.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Everybody else is answered at once meanwhile, from the same address too.
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(StatusCode(RawGet(port, "/status.json")), 200);
        // This is the time for one request. Had the slow connections taken up the workers, the
        // request would wait for their deadline of 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    }
    // The whole head has one deadline (10 s): bytes that keep coming do not extend it.
    timeval timeout{25, 0};
    ::setsockopt(lone, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    // Waits until the server answers or closes. If it does neither within 25 s, recv fails with
    // EAGAIN, which the check below does not accept.
    const ssize_t n = ::recv(lone, buffer, sizeof buffer, 0);
    const auto held = std::chrono::steady_clock::now() - started;
    // The thread has to be finished before the descriptors are closed. Otherwise it would send on
    // closed ones, whose numbers the system may already have given to something else.
    done = true;
    trickle.join();
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET) ||
                (n > 0 && StatusCode(std::string(buffer, static_cast<size_t>(n))) == 408))
        << n;
    // The 10 s deadline and 4 s of room for a loaded machine. A deadline that each new byte pushes
    // back would run on to the 25 s limit.
    EXPECT_LT(held, std::chrono::seconds(14));
    ::close(lone);
    for (int fd : tricklers) {
        ::close(fd);
    }
}

TEST_F(WebHostTest, ViewersThatNeverReadLoseTheirPlaceWithinTheWriteTime) {
    // Small pictures, which buffers the kernel lets grow would take for half a minute.
    AddCamera({"--scene", "still", "--size", "320x240"});
    Start({"--no-detect"});
    const auto viewers = [&] {
        // A request that gets no answer gives -1, which matches neither the 8 nor the 0 waited for
        // below.
        return JsonNumber(Body(RawGet(port, "/status.json")), "liveViewers");
    };
    ASSERT_TRUE(
        Eventually([&] { return JsonNumber(Body(RawGet(port, "/status.json")), "fps") > 3; },
                   std::chrono::seconds(30)));
    // Viewers whose own receive buffers are small: what is held beyond them is the server's.
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        const int fd = Connect(port, 4096);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /live/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // The clock below starts once the host counts all eight viewers, so the time for setting them
    // up is not taken for the time to drop them.
    ASSERT_TRUE(Eventually([&] { return viewers() == 8; }, std::chrono::seconds(10)));
    const auto full = std::chrono::steady_clock::now();
    // Each is dropped once a frame is not taken within the write time (5 s), so all eight
    // places come free soon after, not after the kernel's buffers took megabytes.
    ASSERT_TRUE(Eventually([&] { return viewers() == 0; }, std::chrono::seconds(20)));
    // The wait above allows 20 s, so a slow host fails here, where the message gives the time, and
    // not as a plain time-out. The bound is the 5 s write time and some room.
    EXPECT_LT(std::chrono::steady_clock::now() - full, std::chrono::seconds(12));
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /live/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    MjpegReader stream(fd);
    // The places were really given back: a new viewer that does read gets a picture.
    EXPECT_FALSE(stream.NextJpeg().empty()) << stream.head;
    for (int stalledFd : stalled) {
        ::close(stalledFd);
    }
}

TEST_F(WebHostTest, GuessingPasswordsIsBoundedPerAddressAndPerName) {
    AddUser("alice", "correct horse battery");
    AddUser("bob", "battery staple horse");
    Start({"--no-detect"});
    // Makes its own exchange because RawExchange cannot choose a source address. It returns the
    // status, or -1 without a connection. The password goes into the form as it is, so a caller
    // writes a space as a plus sign.
    const auto login = [&](const std::string &source, const std::string &user,
                           const std::string &password) {
        const std::string form = "user=" + user + "&password=" + password;
        const int fd = ConnectFrom(source, port);
        if (fd < 0) {
            return -1;
        }
        // Longer than elsewhere, since the tries wait for one another and each checked password
        // costs a full hash.
        timeval timeout{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string request =
            "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return StatusCode(reply);
    };
    // 16 connections of one address at once, two tries each: the tries wait their turn and
    // meet the failures counted before them.
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.emplace_back([&, i] {
            for (int j = 0; j < 2; ++j) {
                // The numbers i * 2 + j run from 0 to 31, so no guess is repeated. A 403 is a
                // password that was checked and found wrong, a 429 one that was not checked; any
                // other answer adds nothing.
                const int code = login("127.0.0.1", "alice", "guess" + std::to_string(i * 2 + j));
                (code == 403 ? checked : refused) += code == 403 || code == 429 ? 1 : 0;
            }
        });
    }
    for (std::thread &guesser : guessers) {
        guesser.join();
    }
    // If each connection looked at the count before the others had added their failure, up to 32
    // guesses would be checked. The bound of 5 must hold for tries that arrive together too.
    EXPECT_LE(checked.load(), 5);
    // Every try has to end in one of the two answers. A dropped connection or another status would
    // leave the sum below 32.
    EXPECT_EQ(checked + refused, 32);
    // 40 source addresses of 127.0.0.0/8, one try each at another name.
    int bobChecked = 0;
    for (int i = 0; i < 40; ++i) {
        const int code = login("127.0.0." + std::to_string(10 + i), "bob", "guess");
        bobChecked += code == 403;
        EXPECT_TRUE(code == 403 || code == 429) << code;
    }
    EXPECT_LE(bobChecked, 5);
    // The name waits wherever its password comes from, the right one too.
    EXPECT_EQ(login("127.0.0.99", "bob", "battery+staple+horse"), 429);
    // One line where an episode starts and one where it locks, not one per try.
    const std::string errors = ReadFileBytes(installRoot + "/Data/Error.log");
    size_t lines = 0;
    for (size_t at = errors.find("web server: "); at != std::string::npos;
         at = errors.find("web server: ", at + 1)) {
        ++lines;
    }
    // There are two episodes, the address guessing at alice and the many addresses guessing at
    // bob, with two lines each. One line per try would let a guesser fill the log.
    EXPECT_LE(lines, 4u) << errors;
    EXPECT_NE(errors.find("logins as \"bob\" refused for 60 s"), std::string::npos) << errors;
}

TEST_F(WebHostTest, OnlyItsOwnHostNamesAreAnswered) {
    Comm({"web.hosts=cam.example"});
    Start({"--no-detect"});
    const std::string p = std::to_string(port);
    struct HostCase {
        std::string header;
        int status;
    };
    const HostCase cases[] = {
        {"Host: 127.0.0.1:" + p, 200},
        {"Host: localhost:" + p, 200},
        {"Host: LocalHost", 200},
        {"Host: [::1]:" + p, 200},
        {"Host: cam.example:" + p, 200},
        // A name a web page elsewhere pointed at this computer, or another port.
        {"Host: attacker.example:" + p, 421},
        {"Host: attacker.example", 421},
        {"Host: 127.0.0.1.attacker.example:" + p, 421},
        {"Host: 127.0.0.1:1", 421},
        {"Host: ", 421},
        {"X-No-Host: 1", 421},
    };
    for (const HostCase &c : cases) {
        const std::string reply = RawExchange(
            port, "GET /status.json HTTP/1.1\r\n" + c.header + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusCode(reply), c.status) << c.header << "\n" << reply.substr(0, 300);
        if (c.status != 200) {
            // The refusal must not carry the camera status along in its body, whatever its status
            // code says.
            EXPECT_EQ(reply.find("\"cameras\""), std::string::npos) << c.header;
        }
    }
}

TEST_F(WebHostTest, APortHeldByAnotherProgramIsTakenOnceFreeAndItsHolderNamed) {
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The port is taken before the host starts, so the host's first attempt to listen is bound to
    // fail.
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);
    Start({"--no-detect"});
    const passwd *me = ::getpwuid(::getuid());
    const std::string uid = "uid " + std::to_string(::getuid());
    // The expected text follows the system's user table: with an entry it is the name and then the
    // uid in brackets. Some containers have no entry for the uid, and then the bare uid is
    // expected.
    const std::string holder =
        me != nullptr ? "user " + std::string(me->pw_name) + " (" + uid + ")" : uid;
    const std::string waiting =
        "web server not listening yet: port " + std::to_string(port) + " is held by " + holder;
    EXPECT_NE(seen.find(waiting), std::string::npos) << seen;
    EXPECT_NE(CliStatus().find(waiting), std::string::npos) << CliStatus();
    ::close(squatter);
    // The host is not restarted or told anything; it has to try the port again by itself after the
    // other socket is closed.
    ASSERT_TRUE(Eventually([&] { return StatusCode(RawGet(port, "/status.json")) == 200; },
                           std::chrono::seconds(20)));
    EXPECT_NE(CliStatus().find("web server: http://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
}

// Chromium's screenshot (8-bit RGB or RGBA, not interlaced) as RGB rows; false otherwise.
bool DecodePng(const std::string &png, Decoded *out) {
    if (png.rfind("\x89PNG\r\n\x1a\n", 0) != 0) {
        return false;
    }
    // PNG stores numbers with the high byte first. The cast to uint8_t comes before the widening,
    // because a plain char above 7F may be negative and would fill the upper bits with ones.
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
    };
    std::string compressed;
    size_t channels = 0;
    // After the 8 byte signature comes chunk after chunk: 4 bytes of length, 4 of type, the data
    // and 4 of checksum, so a chunk takes 12 bytes more than its data. The checksums are skipped.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(at);
        const std::string type = png.substr(at + 4, 4);
        // A chunk that claims to reach past the end means that the file was cut short; reading on
        // would go beyond the string.
        if (at + 12 + length > png.size()) {
            return false;
        }
        if (type == "IHDR") {
            out->width = static_cast<int>(be32(at + 8));
            out->height = static_cast<int>(be32(at + 12));
            const uint8_t depth = static_cast<uint8_t>(png[at + 16]);
            const uint8_t color = static_cast<uint8_t>(png[at + 17]);
            // Colour type 2 is RGB and 6 is RGBA. Other types leave channels at 0 and are refused,
            // as are other depths and interlaced files, because the code below counts on one byte
            // per channel and on rows in order.
            channels = color == 2 ? 3 : color == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || png[at + 20] != 0) {
                return false;
            }
        } else if (type == "IDAT") {
            // The compressed picture may be split over several IDAT chunks, and the pieces form
            // one zlib stream, so they are joined before they are unpacked.
            compressed += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const size_t stride = static_cast<size_t>(out->width) * channels;
    // Each row has one byte in front that names its filter. A 640 x 480 RGB picture has rows of
    // 1920 bytes and unpacks to 480 * 1921 = 922,080; another size is refused below.
    std::vector<uint8_t> raw(static_cast<size_t>(out->height) * (stride + 1));
    uLongf rawSize = raw.size();
    if (channels == 0 ||
        ::uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef *>(compressed.data()),
                     compressed.size()) != Z_OK ||
        rawSize != raw.size()) {
        return false;
    }
    std::vector<uint8_t> image(static_cast<size_t>(out->height) * stride);
    for (int y = 0; y < out->height; ++y) {
        const uint8_t filter = raw[static_cast<size_t>(y) * (stride + 1)];
        const uint8_t *in = &raw[static_cast<size_t>(y) * (stride + 1) + 1];
        uint8_t *row = &image[static_cast<size_t>(y) * stride];
        // The rows are undone from top to bottom, because a row may be stored as the difference to
        // the finished row above it. The first row has none above, and zeros stand in for it.
        const uint8_t *up = y > 0 ? row - stride : nullptr;
        for (size_t x = 0; x < stride; ++x) {
            // The neighbours are the same channel of the pixel to the left, above, and above to
            // the left; outside the picture they count as 0. They come from the finished output
            // and not from the stored differences.
            const int a = x >= channels ? row[x - channels] : 0;
            const int b = up != nullptr ? up[x] : 0;
            const int c = up != nullptr && x >= channels ? up[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4: {
                    const int p = a + b - c;
                    const int pa = std::abs(p - a);
                    const int pb = std::abs(p - b);
                    const int pc = std::abs(p - c);
                    // The neighbour closest to a + b - c wins, and on a tie the left one goes
                    // before the upper one, as PNG lays down. With a = 10, b = 20 and c = 15 the
                    // distances are 5, 5 and 0, so c is taken.
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                // Filter 0 stores the bytes as they are, so the prediction stays 0.
                default:
                    break;
            }
            // The sum wraps at 256, as the format requires: a stored 200 with a prediction of 100
            // gives 44.
            row[x] = static_cast<uint8_t>(in[x] + predicted);
        }
    }
    out->rgb.clear();
    // Steps over whole pixels and copies three bytes of each, which drops the alpha channel of an
    // RGBA picture.
    for (size_t i = 0; i < image.size(); i += channels) {
        out->rgb.insert(out->rgb.end(), &image[i], &image[i] + 3);
    }
    return true;
}

TEST_F(WebHostTest, HeadlessChromiumOpensTheStartPageAndShowsTheLiveView) {
    AddCamera({"--scene", "intruder"});
    Start({"--no-detect"});
    // The browser gets a profile of its own beside the install root, so it does not touch the
    // profile of whoever runs the tests, nor the tree that the host serves.
    const std::string profile = installRoot + "/../chromium";
    const std::vector<std::string> chromium = {"/usr/bin/chromium", "--headless", "--no-sandbox",
                                               "--disable-gpu", "--user-data-dir=" + profile};
    std::vector<std::string> args = {chromium};
    args.push_back("--dump-dom");
    args.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    ChildProcess dump = ChildProcess::Start("Program", args);
    const std::string dom = dump.ReadAllOutput(60000);
    ASSERT_EQ(dump.Wait(60000), 0) << dom;
    const std::string link = Between(dom, "<a href=\"", "\">Door<");
    // Between starts at the first link of the page. The result equals the camera's path just when
    // that first link is the one labelled Door; with another link before it, the text would run on
    // through both.
    ASSERT_EQ(link, "/camera/0") << dom;

    const std::string shot = tovrek::test::BuiltProgram("tests/host/web/live_view.png");
    // A picture left from an earlier run would let the test pass without a new screenshot. The
    // file is written into the build tree and not deleted afterwards, so a failure can be looked
    // at.
    fs::remove(shot);
    args = chromium;
    args.push_back("--screenshot=" + shot);
    args.push_back("--window-size=640,480");
    args.push_back("http://127.0.0.1:" + std::to_string(port) + link);
    ChildProcess screenshot = ChildProcess::Start("Program", args);
    const std::string output = screenshot.ReadAllOutput(60000);
    ASSERT_EQ(screenshot.Wait(60000), 0) << output;
    Decoded screen;
    ASSERT_TRUE(DecodePng(ReadFileBytes(shot), &screen)) << output;
    // The synthetic camera's colour bars: a page whose picture did not come has text, links
    // and grey, nothing saturated.
    size_t saturated = 0;
    for (size_t i = 0; i + 2 < screen.rgb.size(); i += 3) {
        const int high = std::max({screen.rgb[i], screen.rgb[i + 1], screen.rgb[i + 2]});
        const int low = std::min({screen.rgb[i], screen.rgb[i + 1], screen.rgb[i + 2]});
        // In grey the three channels are about equal, so the difference is near 0, while a pure
        // colour comes close to 255. The window has 307,200 pixels, so the 20,000 asked for are
        // about 6.5 % of it.
        saturated += high - low > 150 ? 1 : 0;
    }
    EXPECT_GT(saturated, 20000u) << shot;
}

}  // namespace
}  // namespace tovrek::host::web
