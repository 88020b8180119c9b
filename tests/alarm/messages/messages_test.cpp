// Alarm messages: text, link rule, names, release into the PostBox; the FTP and web server
// records.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "alarm/alarm_messages.h"
#include "platform/kernel/kernel.h"
#include "system/settings_store.h"
#include "tests/alarm/logs/alarm_test_env.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::AlarmFilesTest;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;
namespace fs = std::filesystem;

// Follows alarm messages from their text to their release, and checks the stored FTP and web
// server records they depend on. WriteAlarmMessage puts a message file into the pending directory,
// and DispatchMessages then either copies it to the PostBox and PostBox/Messages or deletes it,
// depending on the system mode in the settings store. The Messages fixture holds that directory
// and store, and FilesIn turns a directory into a map, so whole directories can be compared by
// name and content. Tests that release messages must therefore set mode 3 before they dispatch.
bool IsPieces(const std::string &text, size_t count) {
    return text.size() == count &&
           text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

// ---- Text

struct MessageCase {
    // One message text case: the record's two switches and web address, and all that must follow
    // the alarm text, line breaks included.
    const char *name;
    int32_t uploadEnabled;
    int32_t linkEnabled;
    const char *webAddress;
    std::string tail;  // what follows the text
};

void PrintTo(const MessageCase &c, std::ostream *out) {
    *out << c.name;
}

class MessageText : public ::testing::TestWithParam<MessageCase> {};

// Needs no install root, since the text depends just on the arguments. Only the first page
// directory is filled in, as it is the one the link uses.
TEST_P(MessageText, IsExactByteForByte) {
    const MessageCase &c = GetParam();
    FtpRecord record = DefaultFtpRecord();
    record.uploadEnabled = c.uploadEnabled;
    record.linkEnabled = c.linkEnabled;
    std::strcpy(record.webAddress, c.webAddress);
    std::strcpy(record.pageDirectories[0], "abc12345");
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so these fields give June 5, 2004, and timegm
    // reads them as UTC.
    when.tm_year = 2004 - 1900;
    when.tm_mon = 5;
    when.tm_mday = 5;
    when.tm_hour = 14;
    when.tm_min = 3;
    when.tm_sec = 22;
    EXPECT_EQ(
        ComposeAlarmMessage("Door, first alarm picture = 00000012.jpg", timegm(&when), record),
        "KORVA Alarm 14:03:22 UTC June 05 2004 Door, first alarm picture = 00000012.jpg" + c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageText,
    ::testing::Values(MessageCase{"UploadOff", 0, 1, "http://www.example.invalid", "\r\n"},
                      MessageCase{"LinkOff", 1, 0, "http://www.example.invalid", "\r\n"},
                      MessageCase{"Link", 1, 1, "http://www.example.invalid",
                                  "\r\nhttp://www.example.invalid/abc12345/index.html\r\n"},
                      MessageCase{"LinkWithoutScheme", 1, 1, "cams.example.invalid:8080",
                                  "\r\nhttp://cams.example.invalid:8080/abc12345/index.html\r\n"},
                      MessageCase{"UnusableAddress", 1, 1, "http://bad host", "\r\n\r\n"},
                      MessageCase{"AddressCannotAddLines", 1, 1,
                                  "http://x.invalid\r\nFrom: someone", "\r\n\r\n"}),
    [](const ::testing::TestParamInfo<MessageCase> &testCase) { return testCase.param.name; });

// Eight characters out of 36 allow about 2.8 million million names, so with an even draw the
// chance of a repeat among 2,000 is below one in a million. A name derived from the clock's second
// would fail here.
TEST(MessageNames, PiecesAreSingleCharactersAndNamesDiffer) {
    std::set<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        const std::string pieces = RandomPieces();
        ASSERT_TRUE(IsPieces(pieces, 8)) << pieces;
        names.insert(pieces);
    }
    EXPECT_EQ(names.size(), 2000u);  // all drawn within the same second
}

// ---- Files

class Messages : public AlarmFilesTest {
protected:
    // PostBox is created but PostBox/Messages is not, because the release has to make that one.
    // pendingDir must keep its final slash, since file names are appended to it directly.
    void SetUp() override {
        AlarmFilesTest::SetUp();
        ::setenv("TZ", "HST+10", 1);  // far from UTC, so a local time stamp would show
        ::tzset();
        pendingDir = installRoot + "/Alarm/Cam1/JPG/Temp/";
        fs::create_directories(pendingDir);
        fs::create_directories(installRoot + "/PostBox");
    }

    // Loads the global settings under the lock, changes the one field and saves, so the other
    // settings keep their stored values. The lock is held until SaveAndUnlockGlobal.
    void SetSystemMode(int32_t mode) {
        store.LockAndLoadGlobal();
        store.Global().systemMode = mode;
        store.SaveAndUnlockGlobal();
    }

    // Maps file names to contents. A missing directory gives an empty map, and subdirectories are
    // skipped, so a listing of PostBox does not include Messages. Skipping what is not a regular
    // file also avoids blocking on a pipe.
    std::map<std::string, std::string> FilesIn(const std::string &dir) {
        std::map<std::string, std::string> files;
        if (fs::is_directory(dir)) {
            for (const auto &entry : fs::directory_iterator(dir)) {
                if (entry.is_regular_file()) {
                    files[entry.path().filename()] = ReadFileBytes(entry.path());
                }
            }
        }
        return files;
    }

    std::string pendingDir;
    system::SettingsStore store;
};

// Starts without a stored FTP record. The first message must create one with generated page
// directories, and carries no link under the defaults. Once upload is switched on, the next
// message must link to the directory stored the first time, not to a new one.
TEST_F(Messages, FirstMessageCreatesTheFtpRecordAndIsWrittenPending) {
    ASSERT_TRUE(
        WriteAlarmMessage(installRoot, pendingDir, "Door, first alarm picture = 00000003.jpg"));

    FtpRecord stored{};
    ASSERT_EQ(store.ReadBlob(kFtpSettingsKey, kSettingsValueName, &stored, sizeof stored),
              sizeof stored);
    for (const auto &directory : stored.pageDirectories) {
        EXPECT_TRUE(IsPieces(directory, 8)) << directory;
    }
    EXPECT_STREQ(stored.webAddress, kDefaultWebAddress);
    EXPECT_EQ(stored.value1136, 100);

    const auto files = FilesIn(pendingDir);
    ASSERT_EQ(files.size(), 1u);
    const std::string &name = files.begin()->first;
    EXPECT_TRUE(IsPieces(name.substr(0, 8), 8) && name.substr(8) == ".msg") << name;
    // "KORVA Alarm HH:MM:SS UTC <month> DD YYYY <text>\r\n", stamped now in UTC.
    const std::string &text = files.begin()->second;
    const std::string suffix = " Door, first alarm picture = 00000003.jpg\r\n";
    // Keeps the subtractions on the sizes below from wrapping when the text is too short.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.rfind("KORVA Alarm ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    // The stamp is what lies between the 12 characters of "KORVA Alarm " and the suffix, which
    // begins with the space before the text.
    const std::string stamp = text.substr(12, text.size() - 12 - suffix.size());
    std::tm parsed{};
    const char *end = strptime(stamp.c_str(), "%H:%M:%S UTC %B %d %Y", &parsed);
    ASSERT_NE(end, nullptr) << stamp;
    EXPECT_EQ(*end, '\0') << stamp;
    // The fixture's zone is ten hours from UTC, so a local stamp would miss by 36,000 seconds. The
    // minute allowed covers a slow run.
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&parsed) - std::time(nullptr))), 60);

    // A later message links to the directory stored the first time.
    stored.uploadEnabled = 1;
    EXPECT_TRUE(store.WriteBlob(kFtpSettingsKey, kSettingsValueName, &stored, sizeof stored));
    // Emptying the directory makes the next message its sole file, so begin() is sure to find it.
    fs::remove_all(pendingDir);
    fs::create_directories(pendingDir);
    ASSERT_TRUE(WriteAlarmMessage(installRoot, pendingDir, "Door"));
    const std::string linked = FilesIn(pendingDir).begin()->second;
    EXPECT_NE(linked.find("Door\r\n" + std::string(kDefaultWebAddress) + "/" +
                          stored.pageDirectories[0] + "/index.html\r\n"),
              std::string::npos)
        << linked;
}

// Takes the install root, the writer's letter and the pending directory, in that order. A failed
// write ends the child with 1, which the parent sees in Wait.
TOVREK_CHILD(MessageWriter) {
    for (int i = 0; i < 25; ++i) {
        const std::string text = "writer " + args.at(1) + " message " + std::to_string(i);
        if (!WriteAlarmMessage(args.at(0), args.at(2), text.c_str())) {
            return 1;
        }
    }
    return 0;
}

TEST_F(Messages, MessagesOfTheSameSecondNeverShareAName) {
    FtpSettings createRecordFirst;  // so that both writers only read it
    std::vector<ChildProcess> writers;
    for (const char *id : {"A", "B"}) {
        writers.push_back(ChildProcess::Start("MessageWriter", {installRoot, id, pendingDir}));
    }
    for (ChildProcess &writer : writers) {
        EXPECT_EQ(writer.Wait(), 0);
    }
    std::set<std::string> texts;
    for (const auto &[name, text] : FilesIn(pendingDir)) {
        // Cutting off the stamp leaves the writer's letter and the message number, which differ
        // for all 50 messages. Had one message overwritten another of the same name, its text
        // would be missing from the set.
        texts.insert(text.substr(text.find("writer")));
    }
    EXPECT_EQ(texts.size(), 50u);
}

// The target directory does not exist, so no choice of name can succeed. The call has to give up,
// return false and leave a line in the error log.
TEST_F(Messages, AMessageThatCannotBeCreatedIsLoggedNotRetriedForEver) {
    fs::create_directories(installRoot + "/Data");
    EXPECT_FALSE(WriteAlarmMessage(installRoot, installRoot + "/missing/", "Door"));
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/Error.log").find("Alarm message lost"),
              std::string::npos);
}

TEST_F(Messages, DispatchInModeThreeReleasesEveryMessageAndWakesTheHost) {
    // A manual-reset event stays set until someone resets it, so the signal given during the
    // dispatch is still there for the wait of zero further down.
    HANDLE stateChange = CreateEventA(nullptr, TRUE, FALSE, "Global\\KORVAStateChangeEvent");
    ASSERT_NE(stateChange, nullptr);
    ASSERT_TRUE(WriteAlarmMessage(installRoot, pendingDir, "first"));
    ASSERT_TRUE(WriteAlarmMessage(installRoot, pendingDir, "second"));
    const auto pending = FilesIn(pendingDir);
    ASSERT_EQ(pending.size(), 2u);
    ASSERT_FALSE(fs::exists(installRoot + "/PostBox/Messages"));  // created on release
    SetSystemMode(3);

    DispatchMessages(installRoot, pendingDir, store);
    EXPECT_TRUE(FilesIn(pendingDir).empty());
    // Comparing maps checks names and contents together: both copies carry the name the message
    // had while pending.
    EXPECT_EQ(FilesIn(installRoot + "/PostBox/Messages"), pending);
    auto released = FilesIn(installRoot + "/PostBox");
    EXPECT_EQ(released, pending);
    EXPECT_EQ(WaitForSingleObject(stateChange, 0), WAIT_OBJECT_0);
    CloseHandle(stateChange);
}

// The earlier copy must survive, so the new message cannot keep its name. It gets another one, and
// the last check shows that the PostBox and Messages use the same new name.
TEST_F(Messages, AReleasedNameTakenAmongTheKeptCopiesGetsAFreshOne) {
    fs::create_directories(installRoot + "/PostBox/Messages");
    WriteFileBytes(installRoot + "/PostBox/Messages/aaaaaaaa.msg", "older message");
    WriteFileBytes(pendingDir + "aaaaaaaa.msg", "new message");
    SetSystemMode(3);
    DispatchMessages(installRoot, pendingDir, store);
    EXPECT_TRUE(FilesIn(pendingDir).empty());
    const auto kept = FilesIn(installRoot + "/PostBox/Messages");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("aaaaaaaa.msg"), "older message");
    auto released = FilesIn(installRoot + "/PostBox");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released.begin()->second, "new message");
    EXPECT_EQ(kept.at(released.begin()->first), "new message");
}

TEST_F(Messages, AMessageWhosePostBoxCopyFailsStaysPendingUntilTheCopyIsMade) {
    // Something the copy cannot replace sits at the PostBox name, as a full disk would refuse it.
    fs::create_directories(installRoot + "/PostBox/cccccccc.msg");
    WriteFileBytes(pendingDir + "cccccccc.msg", "the message");
    SetSystemMode(3);
    // Two dispatches show that the failure can repeat without harm: the message stays pending, no
    // copy remains in Messages, and the error is logged the first time and not again.
    for (int dispatch = 0; dispatch < 2; ++dispatch) {
        EXPECT_FALSE(DispatchMessages(installRoot, pendingDir, store));
        EXPECT_EQ(FilesIn(pendingDir).size(), 1u) << "kept for the next dispatch";
        EXPECT_TRUE(FilesIn(installRoot + "/PostBox/Messages").empty())
            << "a kept copy alone is never delivered";
    }
    const std::string errors = ReadFileBytes(installRoot + "/Data/Error.log");
    const std::string lost = "Alarm message cccccccc.msg not put into";
    const size_t line = errors.find(lost);
    EXPECT_NE(line, std::string::npos) << errors;
    EXPECT_EQ(errors.find(lost, line + 1), std::string::npos) << "once, not per frame";

    // With the directory out of the way the same pending message goes through, under its old name
    // and in both places.
    fs::remove(installRoot + "/PostBox/cccccccc.msg");
    EXPECT_TRUE(DispatchMessages(installRoot, pendingDir, store));
    EXPECT_TRUE(FilesIn(pendingDir).empty());
    EXPECT_EQ(ReadFileBytes(installRoot + "/PostBox/cccccccc.msg"), "the message");
    EXPECT_EQ(ReadFileBytes(installRoot + "/PostBox/Messages/cccccccc.msg"), "the message");
}

// Messages are discarded in these modes, so one sent earlier cannot turn up after a change to mode
// 3. The picture is the one file left after each dispatch, which shows that other files in the
// pending directory are not touched. Neither the PostBox nor the event may show any sign of the
// messages.
TEST_F(Messages, DispatchInAnyOtherModeDeletesAndSignalsNothing) {
    HANDLE stateChange = CreateEventA(nullptr, TRUE, FALSE, "Global\\KORVAStateChangeEvent");
    ASSERT_NE(stateChange, nullptr);
    ASSERT_TRUE(WriteAlarmMessage(installRoot, pendingDir, "first"));
    WriteFileBytes(pendingDir + "00000.jpg", "picture");  // not a message
    for (int32_t mode : {5, 4, 0}) {
        SetSystemMode(mode);
        ASSERT_TRUE(WriteAlarmMessage(installRoot, pendingDir, "again"));
        DispatchMessages(installRoot, pendingDir, store);
        EXPECT_EQ(FilesIn(pendingDir).size(), 1u) << mode;
    }
    EXPECT_TRUE(FilesIn(installRoot + "/PostBox").empty());
    EXPECT_EQ(WaitForSingleObject(stateChange, 0), WAIT_TIMEOUT);
    CloseHandle(stateChange);
}

// A link and a named pipe sit at the names two messages will take in the PostBox. Writing through
// the link would change the victim, and opening a pipe that has no reader could block, so both
// must be replaced by new files. The third message is made with the mask at 0 to show the mode the
// code itself asks for.
TEST_F(Messages, ReleasedMessagesReplaceWhatIsPlantedAtTheirNamesAndAreNotWorldReadable) {
    const std::string victim = installRoot + "/victim";
    WriteFileBytes(victim, "precious");
    fs::create_directories(installRoot + "/PostBox/Messages");
    ASSERT_EQ(::symlink(victim.c_str(), (installRoot + "/PostBox/aaaaaaaa.msg").c_str()), 0);
    ASSERT_EQ(::mkfifo((installRoot + "/PostBox/bbbbbbbb.msg").c_str(), 0666), 0);
    WriteFileBytes(pendingDir + "aaaaaaaa.msg", "first message");
    WriteFileBytes(pendingDir + "bbbbbbbb.msg", "second message");
    const mode_t oldMask = ::umask(0);
    // The result is kept and asserted after the mask is restored, because a failed ASSERT returns
    // at once and would leave the mask at 0 for later tests.
    const bool written = WriteAlarmMessage(installRoot, pendingDir, "third");
    SetSystemMode(3);
    DispatchMessages(installRoot, pendingDir, store);
    ::umask(oldMask);
    ASSERT_TRUE(written);

    EXPECT_EQ(ReadFileBytes(victim), "precious");
    EXPECT_TRUE(FilesIn(pendingDir).empty());
    const auto released = FilesIn(installRoot + "/PostBox");
    EXPECT_EQ(released, FilesIn(installRoot + "/PostBox/Messages"));
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released.at("aaaaaaaa.msg"), "first message");
    EXPECT_EQ(released.at("bbbbbbbb.msg"), "second message");
    // Only messages: no temporary is left in the PostBox.
    size_t entries = 0;
    // Counts whatever is not a directory, including links and pipes that FilesIn would pass over.
    for (const auto &entry : fs::directory_iterator(installRoot + "/PostBox")) {
        entries += entry.is_directory() ? 0 : 1;
    }
    EXPECT_EQ(entries, 3u);
    for (const auto &[name, text] : released) {
        // The prefix picks out the message made by WriteAlarmMessage. The other two were written
        // by the test itself, so their modes are not checked.
        if (text.rfind("KORVA Alarm ", 0) == 0) {
            for (const char *dir : {"/PostBox/", "/PostBox/Messages/"}) {
                struct stat st {};
                ASSERT_EQ(::stat((installRoot + dir + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0640u) << dir << name;
            }
        }
    }
}

// ---- Web server record

std::string StoredValue(const char *subkey) {
    // Reads the value's raw bytes instead of going through ReadBlob, so a rewrite can be seen even
    // when the record in it has not changed. A key that does not exist gives an empty string.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string("Software\\KORVA\\") + subkey).c_str(), 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return "";
    }
    std::string value(4096, '\0');
    // Passes the room in the buffer and comes back as the number of bytes stored, to which the
    // string is then cut.
    DWORD size = static_cast<DWORD>(value.size());
    RegQueryValueExA(key, "Binary1", nullptr, nullptr, reinterpret_cast<BYTE *>(value.data()),
                     &size);
    RegCloseKey(key);
    value.resize(size);
    return value;
}

// An HttpServerSettings object that is created and destroyed at once must store the defaults if
// there is no record, and must keep a record that is there.
TEST_F(Messages, WebServerRecordIsCreatedWithDefaultsAndWrittenBackUnchanged) {
    EXPECT_EQ(StoredValue(kHttpServerSettingsKey), "");
    { HttpServerSettings settings; }
    HttpServerRecord stored{};
    ASSERT_EQ(store.ReadBlob(kHttpServerSettingsKey, kSettingsValueName, &stored, sizeof stored),
              sizeof stored);
    const HttpServerRecord defaults = DefaultHttpServerRecord();
    EXPECT_EQ(std::memcmp(&stored, &defaults, sizeof stored), 0);
    EXPECT_EQ(stored.value0, 16080);
    EXPECT_EQ(stored.value560, 2);

    // Values that differ from the defaults, so a record reset to the defaults would show in the
    // last comparison.
    stored.value0 = 8080;
    std::strcpy(stored.text416, "host's own text");
    EXPECT_TRUE(
        store.WriteBlob(kHttpServerSettingsKey, kSettingsValueName, &stored, sizeof stored));
    const std::string before = StoredValue(kHttpServerSettingsKey);
    { HttpServerSettings settings; }
    EXPECT_NE(StoredValue(kHttpServerSettingsKey), before);  // rewritten (fresh filler)
    HttpServerRecord after{};
    store.ReadBlob(kHttpServerSettingsKey, kSettingsValueName, &after, sizeof after);
    EXPECT_EQ(std::memcmp(&stored, &after, sizeof stored), 0);
}

// The first object is gone before the second is made, so equal directories can only have come from
// the stored record. The two directories of one record must also differ from each other.
TEST_F(Messages, PageDirectoriesAreGeneratedOnceAndKept) {
    std::string first;
    {
        FtpSettings settings;
        first = settings.record.pageDirectories[0];
        EXPECT_EQ(first.size(), 8u);
        EXPECT_STRNE(settings.record.pageDirectories[0], settings.record.pageDirectories[1]);
    }
    FtpSettings again;
    EXPECT_EQ(std::string(again.record.pageDirectories[0]), first);
}

}  // namespace
}  // namespace tovrek::alarm
