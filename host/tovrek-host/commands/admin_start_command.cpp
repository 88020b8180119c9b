// admin-start: the host's side of the admin-start program. The host makes the tray record and
// the start event, starts bremlint, waits for the event and reads who the user is.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <utility>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "platform/base/subprocess.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "system/object_names.h"
#include "system/os_version.h"
#include "system/rights.h"

namespace tovrek::host {
namespace {

// Runs bremlint once and prints what it reports through shared memory. The host creates a named
// mapping and a named event, clears the event, starts the program and waits for the signal with a
// time limit. The first fields of the mapping are then copied out, the program is given a short
// time to end, and the result is printed only if the signal came. The objects must exist and the
// event must be clear before the program starts.
const char kAdminStartHelp[] =
    "usage: tovrek-host admin-start [--bremlint PATH] [--timeout SECONDS]\n"
    "\n"
    "Creates the tray record \"KORVABufferTray\" and the event \"KORVAStartAdminEvent\", runs\n"
    "bremlint, waits for its signal and prints the logon session id and whether the user is\n"
    "an administrator.\n"
    "  --bremlint PATH     the program (default: beside this program, or admin/bremlint of the\n"
    "                      build tree)\n"
    "  --timeout SECONDS   how long to wait for the signal, 1 to 300 (default 10)\n";

// The host's view of the 136-byte record: bremlint fills the first three fields.
constexpr DWORD kTrayBytes = 136;
// Copied straight from the start of the shared record, so the order and the 4-byte sizes must
// match what bremlint writes: offsets 0, 4 and 8, together 12 of the 136 bytes.
struct TrayFields {
    uint32_t sessionId;
    int32_t isAdministrator;
    int32_t notAdministrator;
};

}  // namespace

int AdminStartCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kAdminStartHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {"bremlint", "timeout"});
    parsed.ExpectPositional(0, 0);
    const std::string program =
        AbsolutePath(parsed.Value("bremlint").value_or(DefaultBremlintPath()));
    // The range limit also keeps the later conversion to milliseconds within a DWORD: at most 300
    // * 1000 = 300000.
    const auto timeoutSeconds = static_cast<DWORD>(
        parsed.Value("timeout") ? ParseInteger(*parsed.Value("timeout"), "--timeout", 1, 300) : 10);
    // Tested before the mapping and the event are made, so a missing or non-executable program
    // ends with a hint and leaves nothing to undo.
    if (::access(program.c_str(), X_OK) != 0) {
        std::cerr << "tovrek-host admin-start: " << program
                  << " is not there; build bremlint or give --bremlint PATH\n";
        return kExitFailure;
    }

    const system::OsVersion version;
    const std::string mappingName = system::AdminStartMappingName(version);
    const std::string eventName = system::AdminStartEventName(version);
    platform::UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, kTrayBytes, mappingName.c_str()));
    void *view = mapping.Get() != nullptr
                     ? MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, kTrayBytes)
                     : nullptr;
    // Manual-reset, so that a running host holding the same event does not take the signal
    // away from this wait.
    platform::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    // The view is a raw pointer, unlike the two handles, so a return before the copy below has to
    // unmap it by hand.
    if (view == nullptr || event.Get() == nullptr) {
        std::cerr << "tovrek-host admin-start: cannot create " << mappingName << " or " << eventName
                  << "\n";
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        return kExitFailure;
    }
    if (version.IsNtFamily()) {
        system::SecureSharedObject(version, mapping.Get());
        SecureSharedObject(version, event.Get());
    }
    // A manual-reset event keeps its signal until it is reset, and the named event may already
    // exist. The reset has to come before bremlint starts: without it the wait could end at once
    // on an old signal, and after the start it could wipe out the new one.
    ResetEvent(event.Get());

    platform::SubprocessOptions options;
    options.argv = {program};
    options.input = platform::SubprocessOptions::Input::kInherit;
    // In the caller's group, so that the terminal's Ctrl-C reaches bremlint too.
    options.ownGroup = false;
    platform::Subprocess child = platform::Subprocess::Start(std::move(options));
    if (!child.Started()) {
        std::cerr << "tovrek-host admin-start: cannot start " << program << ": "
                  << std::strerror(child.StartError()) << "\n";
        UnmapViewOfFile(view);
        return kExitFailure;
    }
    const DWORD waited = WaitForSingleObject(event.Get(), timeoutSeconds * 1000);
    // Copied out whatever the wait returned, because the view is unmapped next; the values are
    // printed only after a signal.
    TrayFields fields{};
    std::memcpy(&fields, view, sizeof fields);
    UnmapViewOfFile(view);

    // The signal can come before the program has ended, so it gets up to five more seconds to
    // exit. A program that is still running then is killed, whether or not it signalled.
    if (child.Wait(platform::Subprocess::Clock::now() + std::chrono::seconds(5)) !=
        platform::Subprocess::WaitResult::kEnded) {
        child.Kill();
    }
    // -1 is shown when the program did not exit normally, as after the Kill above.
    const int exitCode = child.Exit().exited ? child.Exit().code : -1;
    if (waited != WAIT_OBJECT_0) {
        std::cerr << "tovrek-host admin-start: bremlint did not signal \"" << eventName
                  << "\" within " << timeoutSeconds << " s (exit code " << exitCode << ")\n";
        return kExitFailure;
    }
    std::cout << "session id " << fields.sessionId << "\n"
              << "administrator " << (fields.isAdministrator != 0 ? "yes" : "no")
              << " (isAdministrator " << fields.isAdministrator << ", notAdministrator "
              << fields.notAdministrator << ")\n"
              << "bremlint exited with " << exitCode << "\n";
    return kExitOk;
}

}  // namespace tovrek::host
