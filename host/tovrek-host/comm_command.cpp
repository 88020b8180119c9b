// comm: the settings of the host's communication services, the FTP record and the delivery
// record, shown without their passwords and changed field by field.
#include <cstring>
#include <iostream>

#include "host/tovrek-host/cli.h"
#include "host/tovrek-host/commands.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "system/settings_store.h"

namespace host {
namespace {

// Shows the FTP record and the delivery record, or changes them field by field. Both are loaded
// into one CommSettings in memory; `show` prints it, while `set` applies the assignments to it,
// checks the result as a whole and only then writes back. A usage error is thrown before the first
// write, so a bad assignment stores nothing of its command line. A record is written only when its
// bytes differ from the copy taken before the assignments.
const char kCommHelp[] =
    "usage: tovrek-host comm show\n"
    "       tovrek-host comm set FIELD=VALUE...\n"
    "\n"
    "How alarms reach you. A running host delivers every alarm message to each channel that\n"
    "is set: e-mail (smtp.url), MQTT (mqtt.host) and a command (command.path); an empty\n"
    "value switches a channel off. Passwords are stored encrypted and never shown. The FTP\n"
    "fields are those of the picture upload and the link in the messages.\n"
    "\n"
    "Fields:\n";

// Both records, loaded afresh.
delivery::CommSettings LoadComm(SettingsStore &store) {
    delivery::CommSettings settings;
    FtpSettings ftp;  // loads the record (and generates the page directories on first use)
    settings.ftp = ftp.record;
    settings.delivery = delivery::LoadDeliveryRecord(store);
    return settings;
}

}  // namespace

int CommCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kCommHelp << delivery::CommFieldsHelp();
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {});
    if (parsed.Positional().empty()) {
        throw UsageError("missing subcommand (show, set)");
    }
    const std::string sub = parsed.Positional()[0];
    SettingsStore store;
    if (sub == "show") {
        parsed.ExpectPositional(1, 1);
        std::cout << delivery::DescribeComm(LoadComm(store));
        return kExitOk;
    }
    if (sub != "set") {
        throw UsageError("unknown subcommand '" + sub + "' (show, set)");
    }
    if (parsed.Positional().size() < 2) {
        throw UsageError("expected FIELD=VALUE...");
    }
    delivery::CommSettings settings = LoadComm(store);
    // This copy is what decides below which record gets written, so it must be taken before the
    // first assignment.
    const delivery::CommSettings before = settings;
    // Positional 0 is the subcommand, so the assignments start at 1. They are applied in order to
    // the same object.
    for (size_t i = 1; i < parsed.Positional().size(); ++i) {
        std::string error;
        if (!delivery::ApplyCommAssignment(settings, parsed.Positional()[i], &error)) {
            throw UsageError(error);
        }
    }
    for (const std::string &problem : {delivery::SmtpConfigurationProblem(settings.delivery),
                                       delivery::MqttConfigurationProblem(settings.delivery)}) {
        if (!problem.empty()) {
            throw UsageError(problem);
        }
    }
    // Checked after the last assignment, so the two bounds may be given in either order. With 10
    // and 60 stored, a new minimum of 90 followed by a new maximum of 120 passes, while the
    // minimum of 90 alone is refused because 60 is below 90.
    if (settings.delivery.retryMaxSeconds < settings.delivery.retryMinSeconds) {
        throw UsageError("retry.maxSeconds must not be below retry.minSeconds");
    }
    if (std::memcmp(&settings.ftp, &before.ftp, sizeof settings.ftp) != 0) {
        FtpSettings ftp;
        ftp.record = settings.ftp;
        if (!ftp.Save()) {
            std::cerr << "tovrek-host comm: the FTP record could not be stored; nothing changed\n";
            return kExitFailure;
        }
    }
    // A changed FTP record is already stored at this point, so this failure, unlike the one above,
    // does not report that nothing changed.
    if (std::memcmp(&settings.delivery, &before.delivery, sizeof settings.delivery) != 0 &&
        !delivery::SaveDeliveryRecord(store, settings.delivery)) {
        std::cerr << "tovrek-host comm: the delivery record could not be stored\n";
        return kExitFailure;
    }
    std::cout << "stored; a running host uses it from its next delivery\n";
    return kExitOk;
}

}  // namespace host
