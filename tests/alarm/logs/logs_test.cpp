// History and error logs, the alarm history page and the start page.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "alarm/logs.h"
#include "platform/windowing/windowing.h"
#include "system/settings_store.h"
#include "tests/alarm/logs/alarm_test_env.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::AlarmFilesTest;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;
namespace fs = std::filesystem;

// Checks the logs and HTML pages by writing through the log and page objects and reading the
// results back from disk under the fixture's install root. Log text goes through Lines and then
// SplitLogLine, which yield the stamped time and the entry, while pages are compared with expected
// HTML. Entries that begin with "Alarm" reach History.log, Ahistory.log and the history page, so
// tests of those outputs must keep that word. Child processes act as a second writer, a log viewer
// and a writer without disk room.
std::vector<std::string> Lines(const std::string &bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The break is two characters long, so the next line starts at end + 2. For "a\r\nb\r\n" the
    // breaks are found at 1 and 4, start moves from 0 to 3 to 6, and 6 is the size.
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(bytes.substr(start, end - start));
    }
    // An empty file passes too and gives no lines.
    EXPECT_EQ(start, bytes.size()) << "a line without its CR LF";
    return lines;
}

// Splits "HH:MM:SS UTC Month DD YYYY ..........." + entry into the stamped time (read as
// UTC) and the entry; false when the line has another shape.
bool SplitLogLine(const std::string &line, std::time_t *when, std::string *entry) {
    // The first match counts, so dots inside the entry itself stay part of the entry.
    const size_t dots = line.find(" ...........");
    // The length is tested before the fixed positions are read. In "14:03:22 UTC June 05 2004" the
    // colons are at 2 and 5, and " UTC " fills 8 to 12, hence at least 13 characters.
    if (dots == std::string::npos || line.size() < 13 || line[2] != ':' || line[5] != ':' ||
        line.compare(8, 5, " UTC ") != 0) {
        return false;
    }
    const std::string stamp = line.substr(0, dots);
    std::tm fields{};
    const char *end = strptime(stamp.c_str(), "%H:%M:%S UTC %B %d %Y", &fields);
    // Two-digit day and four-digit year, as strptime alone would not insist.
    const size_t n = stamp.size();
    // Day and year are checked from the end because the month name varies in length. In "14:03:22
    // UTC June 05 2004" n is 25: the spaces are at 17 and 20, the day at 18 and 19, the year from
    // 21. The first non-digit from n - 7 must be the space at n - 5, which forces two day digits.
    // The bound on n keeps these subtractions from wrapping.
    if (end == nullptr || *end != '\0' || n < 21 || stamp[n - 8] != ' ' || stamp[n - 5] != ' ' ||
        stamp.find_first_not_of("0123456789", n - 7) != n - 5 ||
        stamp.find_first_not_of("0123456789", n - 4) != std::string::npos) {
        return false;
    }
    *when = timegm(&fields);
    *entry = line.substr(dots + 12);
    return true;
}

// Fixture with a published install root and a time zone twelve hours ahead of UTC. It makes the
// Alarm directory but not Data, so a test that plants its own file in Data creates that directory
// first, and the other tests show that the logs create it themselves.
class Logs : public AlarmFilesTest {
protected:
    void SetUp() override {
        AlarmFilesTest::SetUp();
        // Far from UTC, so a local time stamp would show.
        ::setenv("TZ", "NZST-12", 1);
        ::tzset();
        fs::create_directories(installRoot + "/Alarm");
    }

    std::string Data(const char *name) { return installRoot + "/Data/" + name; }
};

// The first entry is no alarm and must stay in History.log alone; the second must also appear in
// Ahistory.log and on the page, with the very same stamp.
TEST_F(Logs, HistoryLinesAreStampedInUtcAndAlarmLinesAlsoGoToAhistory) {
    const std::time_t before = std::time(nullptr);
    HistoryLog().Write("Failure: Garage is disconnected");
    HistoryLog().Write("Alarm Door, first alarm picture = 00000012.jpg");
    const std::time_t after = std::time(nullptr);

    const std::vector<std::string> history = Lines(ReadFileBytes(Data("History.log")));
    ASSERT_EQ(history.size(), 2u);
    std::time_t stamped = 0;
    std::string entry;
    ASSERT_TRUE(SplitLogLine(history[1], &stamped, &entry)) << history[1];
    EXPECT_EQ(entry, "Alarm Door, first alarm picture = 00000012.jpg");
    // One second of slack on either side allows for the stamp having whole seconds. A local stamp
    // would be off by twelve hours and fail.
    EXPECT_GE(stamped + 1, before);
    EXPECT_LE(stamped, after + 1);

    // Comparing the whole file, not searching it, also proves that the "Failure" entry was left
    // out.
    EXPECT_EQ(ReadFileBytes(Data("Ahistory.log")), history[1] + "\r\n");
    EXPECT_NE(ReadFileBytes(installRoot + "/Alarm/History.html").find(history[1] + "<br>"),
              std::string::npos);
}

// The line breaks are dropped, not turned into spaces, so "line1\r\nline2\n" is stored as
// "line1line2" and a reader that splits at CR LF still sees one entry.
TEST_F(Logs, ErrorEntriesStayOnOneLine) {
    ErrorLog().Write("line1\r\nline2\n");
    const std::vector<std::string> lines = Lines(ReadFileBytes(Data("Error.log")));
    ASSERT_EQ(lines.size(), 1u);
    std::time_t stamped = 0;
    std::string entry;
    ASSERT_TRUE(SplitLogLine(lines[0], &stamped, &entry)) << lines[0];
    EXPECT_EQ(entry, "line1line2");
}

// Fixed start of the history page, compared byte for byte; a change to the page's markup has to be
// made here as well.
const char kPageHead[] =
    "<html><head><META HTTP-EQUIV=\"Refresh\" CONTENT=\"15\"><style fprolloverstyle>A:hover "
    "{color: #a0a0a0}</style><style><!--a            { font-family: Arial; font-size: 10px "
    "}--></style><title>History</title></head><body link=\"#000000\" vlink=\"#000000\" "
    "alink=\"#000000\"><p><font face='Arial' size='1'>";
const char kPageEnd[] = "<a href=\"index.html\">Alarm home</a></font></p></body></html>";

// One history page case: the contents of Ahistory.log and the HTML expected between kPageHead and
// kPageEnd. The name becomes part of the test's name, so it may hold letters, digits and
// underscores but no spaces.
struct PageCase {
    const char *name;
    std::string ahistory;
    std::string body;
};

void PrintTo(const PageCase &c, std::ostream *out) {
    *out << c.name;
}

class HistoryPage : public Logs, public ::testing::WithParamInterface<PageCase> {};

// Calls WriteHistoryPage directly on a prepared Ahistory.log, so no fresh stamp gets into the page
// and the whole file can be compared. The 5,000 old bytes are more than any case's page, so a
// leftover end would show.
TEST_P(HistoryPage, IsBuiltFromTheTailOfAhistory) {
    fs::create_directories(installRoot + "/Data");
    WriteFileBytes(Data("Ahistory.log"), GetParam().ahistory);
    WriteFileBytes(installRoot + "/Alarm/History.html", std::string(5000, 'x'));  // is cut
    WriteHistoryPage(installRoot);
    EXPECT_EQ(ReadFileBytes(installRoot + "/Alarm/History.html"),
              kPageHead + GetParam().body + kPageEnd);
}

// 3,000 bytes of 100-byte lines: the tail starts inside a line, which is skipped.
std::string NumberedLines(int count) {
    // Each line is 8 characters of "line NN ", 90 letters and CR LF, which makes 100 bytes as long
    // as the number has two digits. The "Tail" case depends on that length.
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "line %02d %s\r\n", i, std::string(90, 'a').c_str());
        text += line;
    }
    return text;
}

// Gives the page body for lines first to count - 1, each followed by a break, plus the one further
// break that closes a body with lines in it.
std::string NumberedBody(int first, int count) {
    std::string body;
    for (int i = first; i < count; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "line %02d %s<br>", i, std::string(90, 'a').c_str());
        body += line;
    }
    return body + "<br>";
}

// In "Example" the line that ends in END is followed by a rule instead of a break. In
// "TailWithoutLineBreak" the tail starts inside a line whose end is never found, so skipping that
// partial line leaves an empty body, the same as for an empty file.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryPage,
    ::testing::Values(
        PageCase{"Example", "L1\r\nL2 END\r\n", "L1<br>L2 END<hr></hr><br>"},
        PageCase{"Empty", "", ""},
        // 3,000 bytes: the last 2,048 start 52 bytes into line 09, so lines 10 to 29 show.
        PageCase{"Tail", NumberedLines(30), NumberedBody(10, 30)},
        PageCase{"TailWithoutLineBreak", std::string(3000, 'z'), ""},
        // The apostrophe stays: the pages have always carried it as it is.
        PageCase{"Escaped", "Alarm <b>\"Gate\" & co's</b>\r\n",
                 "Alarm &lt;b&gt;&quot;Gate&quot; &amp; co's&lt;/b&gt;<br><br>"}),
    [](const ::testing::TestParamInfo<PageCase> &testCase) { return testCase.param.name; });

// The host's pages use the same escaper and also escape the apostrophe.
TEST(HtmlEscape, EscapesTheApostropheOnlyWhenAsked) {
    // The ampersands of the entities must not be escaped again: "<" has to become "&lt;" and not
    // "&amp;lt;".
    const std::string text = "<a title='x'>\"&\"</a>";
    EXPECT_EQ(HtmlEscape(text), "&lt;a title='x'&gt;&quot;&amp;&quot;&lt;/a&gt;");
    EXPECT_EQ(HtmlEscape(text, HtmlApostrophe::kEscape),
              "&lt;a title=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt;");
}

// ---- Start page

void SaveCamera(system::SettingsStore &store, int number, const char *name, int32_t enabled) {
    // Builds a camera record by byte offset: the number at 0, the name at 524 and the enabled flag
    // at 832. The buffer starts zeroed and at most 259 characters are copied, so a longer name
    // would still end in a NUL at 783.
    std::vector<char> record(1136, '\0');
    std::memcpy(record.data(), &number, 4);
    std::strncpy(record.data() + 524, name, 259);
    std::memcpy(record.data() + 832, &enabled, 4);
    EXPECT_TRUE(store.WriteBlob(("CAM32\\" + std::to_string(number)).c_str(), "Binary1",
                                record.data(), static_cast<DWORD>(record.size())));
}

// The markup for one camera on the start page. Both links are built from the key, and the name is
// inserted as it is, so the caller passes it already escaped.
std::string CameraTable(const std::string &key, const std::string &name) {
    return "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
           " <tr>\r\n"
           "<td width=\"50%\" align=\"right\"><a href=\"Cam" +
           key +
           "/Alarm.html\" target=\"_blank\"><img id=\"I1image\" src=\"behuizing1.jpg\" "
           "border=\"0\" width=\"49\" height=\"39\"></a></td>\r\n"
           "<td width=\"50%\" align=\"left\"><font face=\"Arial\" size=\"2\"><a href=\"Cam" +
           key + "/Alarm.html\">" + name +
           " history</a></font> </td>\r\n"
           " </tr>\r\n"
           "</table>\r\n";
}

// Camera 1 is disabled and must be missing, while camera 2 keeps its own number in its links
// although it is listed second. Its name also shows that text from the settings is escaped on the
// page.
TEST_F(Logs, StartPageListsTheEnabledCamerasInKeyOrder) {
    {
        system::SettingsStore store;
        SaveCamera(store, 0, "Door", 1);
        SaveCamera(store, 1, "Shed", 0);
        SaveCamera(store, 2, "Back <yard> & \"gate\"", 1);
    }
    fs::create_directories(installRoot + "/Data");
    WriteFileBytes(Data("index.html"), std::string(9000, 'x'));  // is cut
    IndexPage().Write();

    const std::string expected =
        "<html>\r\n<head>\r\n<title>KORVA Alarm</title>\r\n"
        "<style fprolloverstyle>A:hover {color: #a0a0a0}\r\n</style>\r\n<style>\r\n<!--\r\n"
        "a            { font-family: Arial; font-size: 10px }\r\n-->\r\n</style>\r\n</head>\r\n"
        "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">\r\n<center>\r\n"
        "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        " <tr>\r\n  <td width=\"33%\"></td>\r\n  <td width=\"33%\">\r\n"
        "   <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        "    <tr>\r\n"
        "     <td width=\"100%\" align=\"center\"><img border=\"0\" src=\"korvasmall.jpg\" "
        "></td>\r\n"
        "    </tr>\r\n   </table>\r\n  </td>\r\n  <td width=\"34%\"></td>\r\n </tr>\r\n"
        "</table>\r\n" +
        CameraTable("0", "Door") + CameraTable("2", "Back &lt;yard&gt; &amp; &quot;gate&quot;") +
        "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        " <tr>\r\n"
        "<td width=\"100%\" align=\"center\"><a href=\"History.html\">History log</a></td>\r\n"
        " </tr>\r\n</table>\r\n\r\n</center>\r\n</body>\r\n</html>\r\n";
    EXPECT_EQ(ReadFileBytes(Data("index.html")), expected);
}

// ---- Viewer notice

TEST_F(Logs, TheHistoryWindowIsToldWhichFileChanged) {
    std::vector<std::string> paths;
    std::vector<ULONG_PTR> kinds;
    // The lambda copies path and kind at once, because WM_COPYDATA data is valid only while the
    // message is being handled. The path is taken with its full cbData length, so a counted NUL is
    // kept and can be checked.
    HWND window = CreateTopLevelWindow(
        "History log", [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
            if (message == WM_COPYDATA) {
                const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
                kinds.push_back(data->dwData);
                paths.emplace_back(static_cast<const char *>(data->lpData), data->cbData);
            }
            return 1;
        });
    ASSERT_NE(window, nullptr);
    // The write runs on its own thread, which leaves this thread free to pump the messages of the
    // window it created.
    std::thread writer([&] { HistoryLog().Write("Door is connected"); });
    // The notice comes from the notice thread, possibly after the writer returned.
    tovrek::test::Eventually(
        [&] {
            PumpWindowMessages(50);  // waits for a message itself
            return !paths.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(0));
    writer.join();
    DestroyWindow(window);
    // The entry is no alarm, so one notice is expected, for History.log. The size must be asserted
    // before the first elements are read.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(kinds[0], 1u);
    EXPECT_EQ(paths[0], Data("History.log") + std::string(1, '\0'));  // NUL counted
}

// ---- Two processes at once

TOVREK_CHILD(HistoryWriter) {
    // The entries begin with "Alarm" so that both History.log and Ahistory.log are contended for
    // by the two processes.
    for (int i = 0; i < 40; ++i) {
        HistoryLog().Write(("Alarm writer " + args.at(0) + " entry " + std::to_string(i)).c_str());
    }
    return 0;
}

// Both children are started before either is waited for, so their writes can overlap. Two writers
// with 40 entries each must leave 80 different entries in each log. A lost line lowers that count,
// and a torn one fails in Lines or SplitLogLine or spoils its entry.
TEST_F(Logs, TwoProcessesAppendingAtOnceLoseAndTearNoLine) {
    std::vector<ChildProcess> writers;
    writers.push_back(ChildProcess::Start("HistoryWriter", {"A"}));
    writers.push_back(ChildProcess::Start("HistoryWriter", {"B"}));
    for (ChildProcess &writer : writers) {
        EXPECT_EQ(writer.Wait(120000), 0);
    }
    for (const char *log : {"History.log", "Ahistory.log"}) {
        std::set<std::string> entries;
        for (const std::string &line : Lines(ReadFileBytes(Data(log)))) {
            std::time_t stamped = 0;
            std::string entry;
            ASSERT_TRUE(SplitLogLine(line, &stamped, &entry)) << log << ": " << line;
            entries.insert(entry);
        }
        EXPECT_EQ(entries.size(), 80u) << log;
        EXPECT_EQ(entries.count("Alarm writer A entry 39"), 1u);
        EXPECT_EQ(entries.count("Alarm writer B entry 0"), 1u);
    }
    // The page was rewritten by whichever writer came last, whole.
    const std::string page = ReadFileBytes(installRoot + "/Alarm/History.html");
    // The head must stand at the very start and the end at the very end, which two interleaved
    // page writes would break.
    EXPECT_EQ(page.rfind(kPageHead, 0), 0u);
    EXPECT_EQ(page.substr(page.size() - std::strlen(kPageEnd)), kPageEnd);
}

// Getting past the three writes is the main check, since a writer that kept retrying would never
// return.
TEST_F(Logs, AnUnwritableLogEndsTheRetryInsteadOfHanging) {
    // "Data" cannot be created: a file of that name is in the way.
    WriteFileBytes(installRoot + "/Data", "not a directory");
    HistoryLog().Write("Alarm lost on a broken installation");
    ErrorLog().Write("nowhere to go");
    IndexPage().Write();
    EXPECT_EQ(ReadFileBytes(installRoot + "/Data"), "not a directory");
}

// ---- A stopped viewer, planted links and a full disk

// A log viewer: both windows, notices reported on standard output.
TOVREK_CHILD(LogViewer) {
    // The path can be printed with %s because the notice includes its NUL. Output is flushed after
    // each line, as a pipe is otherwise buffered and the parent would wait in ReadOutputLine.
    auto procedure = [](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message == WM_COPYDATA) {
            const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
            std::printf("notice %s\n", static_cast<const char *>(data->lpData));
            std::fflush(stdout);
        }
        return 1;
    };
    if (CreateTopLevelWindow(system::kHistoryLogWindowTitle, procedure) == nullptr ||
        CreateTopLevelWindow(system::kErrorLogWindowTitle, procedure) == nullptr) {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Never returns; the parent ends this process with SIGKILL.
    for (;;) {
        PumpWindowMessages(INFINITE);
    }
}

// While stopped, the viewer cannot answer a notice. The 40 writes must still finish in the time
// limit and reach both files, and the pending news must arrive after SIGCONT. History.log is
// expected first because it was written first.
TEST_F(Logs, AStoppedViewerNeverHoldsUpTheWriter) {
    ChildProcess viewer = ChildProcess::Start("LogViewer");
    std::string line;
    ASSERT_TRUE(viewer.ReadOutputLine(&line));
    ASSERT_EQ(line, "ready");
    viewer.Kill(SIGSTOP);  // Ctrl+Z on "logs --follow"
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        HistoryLog().Write(("Alarm Door " + std::to_string(i)).c_str());
        ErrorLog().Write("Door: no frames");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(Lines(ReadFileBytes(Data("History.log"))).size(), 20u);
    EXPECT_EQ(Lines(ReadFileBytes(Data("Error.log"))).size(), 20u);
    // Resumed, the viewer hears of the files that changed while it was stopped.
    viewer.Kill(SIGCONT);
    ASSERT_TRUE(viewer.ReadOutputLine(&line));
    EXPECT_EQ(line, "notice " + Data("History.log"));
    viewer.Kill(SIGKILL);
}

// The links point at a file with known contents. If a page were opened in place, "precious" would
// be overwritten; putting a new file at the name leaves it alone.
TEST_F(Logs, PagesReplaceAPlantedLinkAndNeverWriteThroughIt) {
    fs::create_directories(installRoot + "/Data");
    const std::string victim = installRoot + "/victim";
    WriteFileBytes(victim, "precious");
    fs::create_symlink(victim, installRoot + "/Alarm/History.html");
    fs::create_symlink(victim, Data("index.html"));
    HistoryLog().Write("Alarm Door");
    IndexPage().Write();
    EXPECT_EQ(ReadFileBytes(victim), "precious");
    for (const std::string &page : {installRoot + "/Alarm/History.html", Data("index.html")}) {
        // symlink_status looks at the name itself. A plain status would follow a remaining link
        // and report the regular file behind it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(page))) << page;
        EXPECT_EQ(ReadFileBytes(page).rfind("<html>", 0), 0u) << page;
    }
}

// Logs are appended in place, so a link planted at a log's name is refused rather than
// replaced; whatever is created is readable by the owner's group at most, whatever the umask.
TEST_F(Logs, LogsRefuseAPlantedLinkAndNothingIsWorldReadable) {
    fs::create_directories(installRoot + "/Data");
    const std::string victim = installRoot + "/victim";
    WriteFileBytes(victim, "precious");
    fs::create_symlink(victim, Data("Error.log"));
    // With the mask at 0 the modes found below are those the writers ask for, not ones narrowed by
    // the environment. The mask belongs to the whole process, so it is put back before the checks.
    const mode_t umaskBefore = ::umask(0);
    ErrorLog().Write("planted");
    HistoryLog().Write("Alarm Door");
    IndexPage().Write();
    ::umask(umaskBefore);
    EXPECT_EQ(ReadFileBytes(victim), "precious");
    for (const std::string &file : {Data("History.log"), Data("Ahistory.log"), Data("index.html"),
                                    installRoot + "/Alarm/History.html"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        // 0640 lets the owner read and write and the group read. Error.log is not in the list
        // because its name still belongs to the planted link.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    }
}

// Writes both pages and an error line with no room left on the disk.
TOVREK_CHILD(WriteOnFullDisk) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A file size limit plays the full disk: a write beyond it fails, and with SIGXFSZ ignored the
    // process survives to see the error. The limit counts per file and holds for the whole
    // process, which is why this runs in a child.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit full{std::stoul(args.at(0)), limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
    HistoryLog().Write("Alarm Window");
    IndexPage().Write();
    ErrorLog().Write("an error that does not fit");
    return 0;
}

// The 60 spare bytes are chosen to fit. With a June stamp the first history line has 49 bytes, so
// the limit is 109. The second line brings History.log to 100, which fits, but the second error
// line would bring Error.log from 50 to 115. The head of a page alone is longer than the limit.
TEST_F(Logs, AFullDiskKeepsThePagesAndLogsWholeAndLeavesNoTemporary) {
    HistoryLog().Write("Alarm Door");
    ErrorLog().Write("first error");
    IndexPage().Write();
    const std::string history = ReadFileBytes(installRoot + "/Alarm/History.html");
    const std::string index = ReadFileBytes(Data("index.html"));
    const std::string errors = ReadFileBytes(Data("Error.log"));
    // Room for the history line, not for a page or for the longer error line.
    ChildProcess child = ChildProcess::Start(
        "WriteOnFullDisk", {std::to_string(ReadFileBytes(Data("History.log")).size() + 60)});
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ReadFileBytes(installRoot + "/Alarm/History.html"), history);
    EXPECT_EQ(ReadFileBytes(Data("index.html")), index);
    EXPECT_EQ(ReadFileBytes(Data("Error.log")), errors);
    // Lines also checks that the file still ends in a complete line.
    EXPECT_EQ(Lines(ReadFileBytes(Data("History.log"))).size(), 2u);
    for (const char *dir : {"/Alarm", "/Data"}) {
        for (const auto &entry : fs::directory_iterator(installRoot + dir)) {
            EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace tovrek::alarm
