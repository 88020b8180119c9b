// Stored camera records: listing, numbering, editing within the setup ranges.
#include "host/tovrek-host/common/camera_catalog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "host/tovrek-host/common/cli.h"
#include "platform/base/state_dirs.h"
#include "platform/base/unique_fd.h"
#include "platform/identity/identity.h"
#include "platform/kernel/unique_handle.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"
#include "remote/main_record.h"
#include "server/camera_server.h"
#include "system/latin1_text.h"
#include "system/object_names.h"
#include "system/rights.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

using remote::kFrameSideMax;
using remote::kFrameSideMin;

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

std::string CameraRecordPath(const std::string &key) {
    return std::string(system::kSettingsRootKey) + server::kCameraRecordsKey + "\\" + key;
}

std::string RegistryFailureText(LONG code) {
    const std::string hive = platform::DurableStateDir() + "/registry/machine.db";
    if (code == static_cast<LONG>(ERROR_BADDB)) {
        return "the registry database " + hive +
               " is not a registry database (damaged or replaced); nothing was changed";
    }
    return "the registry database " + hive + " cannot be used (error " + std::to_string(code) + ")";
}

std::vector<StoredCamera> LoadStoredCameras() {
    std::vector<StoredCamera> cameras;
    system::SettingsStore store;
    char name[MAX_PATH] = {};
    std::map<int32_t, std::string> firstKey;
    for (DWORD index = 0;; ++index) {
        const LONG rc = store.EnumSubkeyStatus(server::kCameraRecordsKey, index, name);
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ||
            rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            throw StoreFailure("cannot list the cameras: " + RegistryFailureText(rc));
        }
        StoredCamera camera;
        camera.key = name;
        camera.settings = std::make_unique<server::CameraSettings>();
        camera.settings->SetCameraNumber(server::CameraNumberFromSubkeyName(name));
        camera.state = camera.settings->LoadSettings();
        camera.problem = camera.settings->LoadProblem();
        if (camera.state == system::RecordState::kUnreadable) {
            throw StoreFailure("cannot read the camera record " + camera.problem);
        }
        if (camera.state == system::RecordState::kMissing) {
            // A key without its record is not a camera the list can run: it is reported as
            // damaged rather than shown as a camera with the defaults.
            camera.state = system::RecordState::kDamaged;
        }
        if (camera.state == system::RecordState::kStored) {
            const int32_t number = camera.settings->GetCameraNumber();
            auto first = firstKey.find(number);
            if (first != firstKey.end()) {
                camera.sameNumberAs = first->second;
            } else {
                firstKey.emplace(number, camera.key);
            }
        }
        cameras.push_back(std::move(camera));
    }
    std::stable_sort(cameras.begin(), cameras.end(),
                     [](const StoredCamera &a, const StoredCamera &b) {
                         return a.settings->GetCameraNumber() < b.settings->GetCameraNumber();
                     });
    return cameras;
}

int32_t NextCameraNumber(const std::vector<StoredCamera> &cameras) {
    std::set<int32_t> used;
    for (const StoredCamera &camera : cameras) {
        used.insert(camera.settings->GetCameraNumber());
    }
    int32_t candidate = static_cast<int32_t>(cameras.size());
    if (used.count(candidate) == 0) {
        return candidate;
    }
    candidate = 0;
    while (used.count(candidate) != 0) {
        ++candidate;
    }
    return candidate;
}

std::string NextCameraName(const std::vector<StoredCamera> &cameras) {
    for (int n = 1;; ++n) {
        const std::string name = "Camera " + std::to_string(n);
        bool taken = std::any_of(cameras.begin(), cameras.end(), [&](const StoredCamera &c) {
            return c.settings->GetCameraName() == name;
        });
        if (!taken) {
            return name;
        }
    }
}

const StoredCamera *FindCameraWithDevice(const std::vector<StoredCamera> &cameras,
                                         const std::string &displayName,
                                         const std::string &computerName) {
    for (const StoredCamera &camera : cameras) {
        if (camera.settings->GetDeviceDisplayName() == displayName &&
            ::strcasecmp(camera.settings->GetComputerName().c_str(), computerName.c_str()) == 0) {
            return &camera;
        }
    }
    return nullptr;
}

const StoredCamera *FindCamera(const std::vector<StoredCamera> &cameras, int32_t number) {
    for (const StoredCamera &camera : cameras) {
        if (camera.settings->GetCameraNumber() == number) {
            return &camera;
        }
    }
    return nullptr;
}

namespace {

// The journal of a renumbering's directory moves, stored in the transaction of the records.
constexpr char kRenumberJournalKey[] = "Software\\TovrekHost\\Renumber";
constexpr char kRenumberJournalValue[] = "Moves";
// Written inside the staging directory by earlier builds to say the first phase was complete;
// a journal they left is still finished from it.
constexpr char kMovingMarker[] = ".moving";
constexpr char kRenumberMutexName[] = "TovrekRenumberMutex";
constexpr DWORD kRenumberWaitMs = 30000;

struct DirectoryMove {
    int32_t from = 0;
    std::string to;  // "Cam<n>" or "Deleted/Cam<n>-<time>"
};

struct RenumberJournal {
    std::string stage;  // staging directory under Alarm, unique to this renumbering
    // Every directory that moves is in the stage: from here on no Cam<n> may be staged again.
    bool staged = false;
    std::vector<DirectoryMove> moves;
};

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string JournalText(const RenumberJournal &journal) {
    std::string text = "stage\t" + journal.stage + "\n";
    if (journal.staged) {
        text += "staged\n";
    }
    for (const DirectoryMove &move : journal.moves) {
        text += "move\t" + std::to_string(move.from) + "\t" + move.to + "\n";
    }
    return text;
}

bool ParseJournal(const std::string &text, RenumberJournal *journal) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::getline(fields, kind, '\t');
        if (kind == "stage") {
            std::getline(fields, journal->stage);
        } else if (kind == "staged") {
            journal->staged = true;
        } else if (kind == "move") {
            std::string from;
            DirectoryMove move;
            std::getline(fields, from, '\t');
            std::getline(fields, move.to);
            move.from = server::CameraNumberFromSubkeyName(from.c_str());
            journal->moves.push_back(move);
        } else if (!kind.empty()) {
            return false;
        }
    }
    // Only names this code writes: a journal that would move anything outside Alarm is refused.
    auto safe = [](const std::string &name) {
        return !name.empty() && name.find("..") == std::string::npos && name[0] != '/';
    };
    return safe(journal->stage) &&
           std::all_of(journal->moves.begin(), journal->moves.end(),
                       [&](const DirectoryMove &move) { return safe(move.to); });
}

// Every raw value of a record key, for a damaged record that moves with its bytes unchanged.
std::vector<std::pair<std::string, std::vector<BYTE>>> RawValues(const std::string &key) {
    std::vector<std::pair<std::string, std::vector<BYTE>>> values;
    platform::UniqueHkey handle;
    const std::string path = CameraRecordPath(key);
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, handle.Out());
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return values;
    }
    if (rc != ERROR_SUCCESS) {
        throw StoreFailure("cannot read " + path + ": " + RegistryFailureText(rc));
    }
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH];
        DWORD nameSize = sizeof name;
        DWORD type = 0;
        DWORD size = 0;
        rc = RegEnumValueA(handle.Get(), index, name, &nameSize, nullptr, &type, nullptr, &size);
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            break;
        }
        std::vector<BYTE> data(size);
        nameSize = sizeof name;
        if (rc == ERROR_SUCCESS) {
            rc = RegEnumValueA(handle.Get(), index, name, &nameSize, nullptr, &type, data.data(),
                               &size);
        }
        if (rc != ERROR_SUCCESS || type != REG_BINARY) {
            throw StoreFailure("cannot read the values of " + path);
        }
        values.emplace_back(std::string(name, nameSize), std::move(data));
    }
    return values;
}

bool ReadJournal(RenumberJournal *journal, bool *present) {
    *present = false;
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRenumberJournalKey, 0, KEY_READ, key.Out()) !=
        ERROR_SUCCESS) {
        return true;
    }
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key.Get(), kRenumberJournalValue, nullptr, &type, nullptr, &size);
    std::string text(size, '\0');
    if (rc == ERROR_SUCCESS && size > 0) {
        rc = RegQueryValueExA(key.Get(), kRenumberJournalValue, nullptr, &type,
                              reinterpret_cast<BYTE *>(text.data()), &size);
    }
    key.Reset();
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return true;
    }
    *present = true;
    return rc == ERROR_SUCCESS && type == REG_BINARY && ParseJournal(text, journal);
}

bool WriteJournal(const RenumberJournal &journal) {
    platform::UniqueHkey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRenumberJournalKey, 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.Out(),
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::string text = JournalText(journal);
    return RegSetValueExA(key.Get(), kRenumberJournalValue, 0, REG_BINARY,
                          reinterpret_cast<const BYTE *>(text.data()),
                          static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
}

bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void MoveDirectory(const std::string &from, const std::string &to) {
    const std::string parent = to.substr(0, to.rfind('/'));
    if (::mkdir(parent.c_str(), 0750) != 0 && errno != EEXIST) {
        throw StoreFailure("cannot create " + parent + ": " + std::strerror(errno));
    }
    // RENAME_NOREPLACE: a directory that appeared at the target meanwhile is never merged into.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        throw StoreFailure("cannot move " + from + " to " + to + ": " + std::strerror(errno));
    }
}

// `name`, or `name`-2, -3, ... when that is taken in `dir`: a camera deleted twice within one
// second, or two directories put aside in one, keep one directory each.
std::string UnusedName(const std::string &dir, const std::string &name) {
    std::string unused = name;
    for (int n = 2; Exists(dir + "/" + unused); ++n) {
        unused = name + "-" + std::to_string(n);
    }
    return unused;
}

// The renames of the first phase reach the disk before the journal says they are done. A file
// system that cannot sync a directory (EINVAL) is taken as it is.
void SyncDirectory(const std::string &path) {
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsValid() || (::fsync(fd.Get()) != 0 && errno != EINVAL)) {
        const int error = errno;
        throw StoreFailure("cannot write " + path + " to disk: " + std::strerror(error));
    }
}

// One renumbering, or its completion, at a time across processes: two completions at once
// would each move what the other had just put in place, and a delete that read the records
// before another's journal was finished would write its journal over it.
class RenumberLock {
public:
    RenumberLock() {
        const system::OsVersion version;
        const std::string name = system::SharedObjectName(version, kRenumberMutexName);
        mutex.Reset(system::OpenOrCreateSharedMutex(version, name));
        if (!mutex.IsValid()) {
            throw StoreFailure("cannot open the renumbering mutex " + name +
                               "; the cameras were not renumbered");
        }
        // Another delete may be moving many directories; only a stopped one takes this long.
        const DWORD wait = WaitForSingleObject(mutex.Get(), kRenumberWaitMs);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            throw StoreFailure("another process has been renumbering the cameras for more than " +
                               std::to_string(kRenumberWaitMs / 1000) +
                               " s (stopped?); nothing was moved");
        }
    }
    ~RenumberLock() { ReleaseMutex(mutex.Get()); }
    RenumberLock(const RenumberLock &) = delete;
    RenumberLock &operator=(const RenumberLock &) = delete;

private:
    platform::UniqueHandle mutex;
};

// Finishes the journalled moves; the caller holds the RenumberLock.
void CompleteJournalledMoves() {
    RenumberJournal journal;
    bool present = false;
    if (!ReadJournal(&journal, &present)) {
        throw StoreFailure(std::string("the renumbering journal HKLM\\") + kRenumberJournalKey +
                           " cannot be read; the picture directories under Alarm were not "
                           "moved");
    }
    if (!present) {
        return;
    }
    system::SettingsStore store;
    const std::string root = store.InstallRoot();
    if (!root.empty()) {
        const std::string alarm = root + "/Alarm";
        const std::string stage = alarm + "/" + journal.stage;
        // Two phases, so that every step can be repeated after a kill: first every directory
        // that moves goes into the staging directory under its old name, then each goes to its
        // new place. Until the journal says the first phase is complete, no Cam<n> has been
        // filled, so nothing a rerun moves into the stage can be a moved camera's; after it,
        // nothing is staged again, even once the stage is gone.
        if (!journal.staged && !Exists(stage + "/" + kMovingMarker)) {
            if (Exists(alarm)) {
                if (::mkdir(stage.c_str(), 0750) != 0 && errno != EEXIST) {
                    throw StoreFailure("cannot create " + stage + ": " + std::strerror(errno));
                }
                for (const DirectoryMove &move : journal.moves) {
                    const std::string from = alarm + "/Cam" + std::to_string(move.from);
                    const std::string staged = stage + "/Cam" + std::to_string(move.from);
                    if (Exists(from) && !Exists(staged)) {
                        MoveDirectory(from, staged);
                    }
                }
                SyncDirectory(stage);
                SyncDirectory(alarm);
            }
            journal.staged = true;
            if (!WriteJournal(journal)) {
                throw StoreFailure(
                    "the settings store refused the renumbering journal; the picture "
                    "directories wait in " +
                    stage + " for the next command");
            }
        }
        if (Exists(stage)) {
            for (const DirectoryMove &move : journal.moves) {
                const std::string staged = stage + "/Cam" + std::to_string(move.from);
                if (!Exists(staged)) {
                    continue;
                }
                const std::string target = alarm + "/" + move.to;
                // A directory already at the target belongs to nobody now (a camera running
                // during the renumbering may have made it): it goes aside, never mixed.
                if (Exists(target)) {
                    const std::string aside = alarm + "/Deleted";
                    MoveDirectory(target,
                                  aside + "/" +
                                      UnusedName(aside, target.substr(target.rfind('/') + 1) + "-" +
                                                            UtcStamp() + "-displaced"));
                }
                MoveDirectory(staged, target);
            }
            ::unlink((stage + "/" + kMovingMarker).c_str());
            if (::rmdir(stage.c_str()) != 0 && errno != ENOENT) {
                throw StoreFailure("cannot remove " + stage + ": " + std::strerror(errno));
            }
        }
    }
    LONG rc;
    {
        platform::UniqueHkey key;
        rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRenumberJournalKey, 0, KEY_ALL_ACCESS, key.Out());
        if (rc == ERROR_SUCCESS) {
            rc = RegDeleteValueA(key.Get(), kRenumberJournalValue);
        }
    }
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        throw StoreFailure(
            "the picture directories were moved, but the renumbering journal "
            "could not be removed: " +
            RegistryFailureText(rc));
    }
}

}  // namespace

void CompletePendingRenumber() {
    // Most commands find no journal: they neither wait for nor create the mutex.
    RenumberJournal journal;
    bool present = false;
    if (ReadJournal(&journal, &present) && !present) {
        return;
    }
    RenumberLock lock;
    CompleteJournalledMoves();
}

bool DeleteAndRenumber(int32_t number) {
    // Held from before the records are read until the directories have moved: the journal
    // written below must not replace one that is still being finished.
    RenumberLock renumbering;
    CompleteJournalledMoves();
    std::vector<StoredCamera> cameras = LoadStoredCameras();
    const size_t matches = std::count_if(
        cameras.begin(), cameras.end(),
        [&](const StoredCamera &c) { return c.settings->GetCameraNumber() == number; });
    if (matches == 0) {
        return false;
    }
    if (matches > 1) {
        throw StoreFailure("camera number " + std::to_string(number) +
                           " is stored under more than one key ('tovrek-host cameras list' "
                           "shows them); nothing was deleted");
    }
    // Every camera mutex an old or a new number names, in ascending order (the order every
    // holder of several keeps), before the key tables and the transaction: a camera that
    // loads its record meanwhile holds its own mutex and then waits for the tables.
    const system::OsVersion version;
    std::set<int32_t> lockNumbers;
    for (size_t i = 0; i < cameras.size(); ++i) {
        lockNumbers.insert(server::CameraNumberFromSubkeyName(cameras[i].key.c_str()));
        lockNumbers.insert(static_cast<int32_t>(i));
    }
    std::vector<std::unique_ptr<server::CameraSettings::RecordLock>> locks;
    for (int32_t lockNumber : lockNumbers) {
        locks.push_back(std::make_unique<server::CameraSettings::RecordLock>(version, lockNumber));
        if (!locks.back()->Held()) {
            throw StoreFailure("camera " + std::to_string(lockNumber) +
                               "'s record is held by another process (stopped?); nothing was "
                               "changed");
        }
    }
    // Read again under the locks: what is renumbered is what is stored now.
    cameras = LoadStoredCameras();
    auto doomed = std::find_if(cameras.begin(), cameras.end(), [&](const StoredCamera &c) {
        return c.settings->GetCameraNumber() == number;
    });
    if (doomed == cameras.end()) {
        return false;
    }
    std::vector<std::vector<std::pair<std::string, std::vector<BYTE>>>> damagedValues;
    for (const StoredCamera &camera : cameras) {
        damagedValues.push_back(camera.state == system::RecordState::kStored
                                    ? std::vector<std::pair<std::string, std::vector<BYTE>>>()
                                    : RawValues(camera.key));
    }

    system::SettingsStore store;
    RenumberJournal journal;
    const std::string stamp = UtcStamp();
    journal.stage = ".renumber-" + stamp + "-" + std::to_string(::getpid());
    const std::string deleted = store.InstallRoot() + "/Alarm/Deleted";
    journal.moves.push_back(
        {number, "Deleted/" + UnusedName(deleted, "Cam" + std::to_string(number) + "-" + stamp)});

    system::SettingsStore::Transaction transaction(store);
    if (!transaction.Active()) {
        throw StoreFailure(
            "the settings store could not begin a transaction; nothing was "
            "deleted");
    }
    // Every old key goes first: with 11 or more cameras the keys enumerate 0, 1, 10, 2, ...,
    // so saving while deleting would meet keys that are still to be moved.
    for (const StoredCamera &camera : cameras) {
        if (!store.DeleteSubkey(server::kCameraRecordsKey, camera.key.c_str())) {
            throw StoreFailure("cannot remove " + CameraRecordPath(camera.key) +
                               "; nothing was deleted");
        }
    }
    int32_t next = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        if (cameras[i].settings.get() == doomed->settings.get()) {
            continue;
        }
        const int32_t newNumber = next++;
        const std::string newKey = std::to_string(newNumber);
        const int32_t oldNumber = cameras[i].settings->GetCameraNumber();
        if (cameras[i].state == system::RecordState::kStored) {
            cameras[i].settings->SetCameraNumber(newNumber);
            if (!cameras[i].settings->SaveSettings()) {
                throw StoreFailure("cannot store camera " + std::to_string(oldNumber) + " as " +
                                   CameraRecordPath(newKey) + "; nothing was deleted");
            }
        } else {
            platform::UniqueHkey key;
            const std::string path = CameraRecordPath(newKey);
            bool stored = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                          key.Out(), nullptr) == ERROR_SUCCESS;
            for (const auto &[name, data] : damagedValues[i]) {
                stored =
                    stored && RegSetValueExA(key.Get(), name.c_str(), 0, REG_BINARY, data.data(),
                                             static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
            }
            key.Reset();
            if (!stored) {
                throw StoreFailure("cannot move the damaged record " +
                                   CameraRecordPath(cameras[i].key) + " to " + path +
                                   "; nothing was deleted");
            }
        }
        if (oldNumber != newNumber) {
            journal.moves.push_back({oldNumber, "Cam" + newKey});
        }
    }
    if (!WriteJournal(journal) || !transaction.Commit()) {
        throw StoreFailure(
            "the settings store refused the renumbered records; nothing was "
            "deleted");
    }
    locks.clear();
    CompleteJournalledMoves();
    return true;
}

void CheckStoredCameraName(const std::string &latin1) {
    if (std::string problem = remote::StoredCameraNameProblem(latin1); !problem.empty()) {
        throw UsageError(problem);
    }
}

void ApplyFieldAssignment(server::CameraSettings &settings, const std::string &assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw UsageError("expected FIELD=VALUE, got '" + assignment + "'");
    }
    const std::string field = assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    const std::string key = Lower(field);
    if (key == "name") {
        // The command line speaks UTF-8; the record holds one Latin-1 byte a character, as the
        // setup dialog writes it, so every program reading the record sees the same letters.
        std::string latin1;
        std::string problem;
        if (!system::Utf8ToLatin1(value, &latin1, &problem)) {
            throw UsageError("name " + problem + "; nothing was stored");
        }
        CheckStoredCameraName(latin1);
        settings.SetCameraName(latin1.c_str());
        return;
    }
    if (key == "size") {
        if (Lower(value) == "device") {
            settings.SetFrameRect(0, 0, 0, 0);
            return;
        }
        const size_t x = Lower(value).find('x');
        if (x == std::string::npos) {
            throw UsageError("size must be WIDTHxHEIGHT or 'device', got '" + value + "'");
        }
        const auto width = static_cast<int32_t>(
            ParseInteger(value.substr(0, x), "size width", kFrameSideMin, kFrameSideMax));
        const auto height = static_cast<int32_t>(
            ParseInteger(value.substr(x + 1), "size height", kFrameSideMin, kFrameSideMax));
        settings.SetFrameRect(0, 0, width, height);
        return;
    }
    for (const CameraField &candidate : EditableNumberFields()) {
        if (Lower(candidate.name) == key) {
            const auto number = static_cast<int32_t>(
                ParseInteger(value, candidate.name, candidate.min, candidate.max));
            (settings.*candidate.set)(number);
            return;
        }
    }
    std::string known = "name, size";
    for (const CameraField &candidate : EditableNumberFields()) {
        known += std::string(", ") + candidate.name;
    }
    throw UsageError("unknown field '" + field + "' (fields: " + known + ")");
}

std::string LocalComputerName() {
    char name[MAX_PATH] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return std::string();
    }
    return name;
}

std::string DescribeCamera(const server::CameraSettings &settings) {
    std::ostringstream out;
    int32_t x = 0, y = 0, width = 0, height = 0;
    settings.GetFrameRect(&x, &y, &width, &height);
    out << "camera " << settings.GetCameraNumber() << "\n"
        << "  name            " << system::Latin1ToUtf8(settings.GetCameraName()) << "\n"
        << "  device          " << system::Latin1ToUtf8(settings.GetDeviceFriendlyName()) << "\n"
        << "  display name    " << settings.GetDeviceDisplayName() << "\n"
        << "  computer        " << settings.GetComputerName()
        << (settings.GetSshDestination().empty() ? std::string()
                                                 : ", reached as " + settings.GetSshDestination())
        << "\n"
        << "  size            "
        << (width == 0 ? std::string("device's own")
                       : std::to_string(width) + "x" + std::to_string(height))
        << "\n"
        << "  input           " << settings.GetSelectedInput() << "\n";
    for (const CameraField &field : EditableNumberFields()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-15s %-5d (%d..%d) %s\n", field.name,
                      (settings.*field.get)(), field.min, field.max, field.meaning);
        out << line;
    }
    return out.str();
}

std::string CameraListLine(const server::CameraSettings &settings) {
    // Padded while it is one byte a character, so that the columns stay in line in UTF-8.
    std::string name = settings.GetCameraName();
    if (name.size() < 20) {
        name.resize(20, ' ');
    }
    name = system::Latin1ToUtf8(name);
    char line[1024];
    std::snprintf(line, sizeof line, "%3d  %s %-8s %s (%s)  leave %s, enter %s",
                  settings.GetCameraNumber(), name.c_str(),
                  settings.GetEnabled() != 0 ? "enabled" : "disabled",
                  system::Latin1ToUtf8(settings.GetDeviceFriendlyName()).c_str(),
                  settings.GetDeviceDisplayName().c_str(),
                  settings.GetLeaveImmediate() != 0
                      ? "immediate"
                      : (std::to_string(settings.GetLeaveTime()) + " s").c_str(),
                  settings.GetEnterImmediate() != 0
                      ? "immediate"
                      : (std::to_string(settings.GetEnterTime()) + " s").c_str());
    return line;
}

bool PrintCameraLines(std::ostream &out, const std::vector<StoredCamera> &cameras) {
    bool intact = true;
    for (const StoredCamera &camera : cameras) {
        if (camera.state != system::RecordState::kStored) {
            char line[64];
            std::snprintf(line, sizeof line, "%3d  ", camera.settings->GetCameraNumber());
            out << line << "DAMAGED: "
                << (camera.problem.empty() ? CameraRecordPath(camera.key) : camera.problem)
                << " does not decipher or is not a camera record; not used\n";
            intact = false;
            continue;
        }
        out << CameraListLine(*camera.settings);
        // A camera of another computer runs there, not here: the list says where.
        const std::string computer = camera.settings->GetComputerName();
        if (!computer.empty() && ::strcasecmp(computer.c_str(), LocalComputerName().c_str()) != 0) {
            out << "  on " << computer;
            if (!camera.settings->GetSshDestination().empty()) {
                out << " (ssh " << camera.settings->GetSshDestination() << ")";
            }
        }
        out << "\n";
        if (!camera.sameNumberAs.empty()) {
            out << "     not started: " << CameraRecordPath(camera.key)
                << " holds the same camera number as " << CameraRecordPath(camera.sameNumberAs)
                << "\n";
            intact = false;
        }
    }
    return intact;
}

}  // namespace tovrek::host
