// comm: the settings of the host's communication services, the FTP record and the delivery
// record, shown without their passwords and changed field by field.
#include <cstring>
#include <iostream>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/web/web_settings.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

const char kCommHelp[] =
    "usage: tovrek-host comm show\n"
    "       tovrek-host comm set FIELD=VALUE...\n"
    "\n"
    "How alarms reach you. A running host delivers every alarm message to each channel that\n"
    "is set: e-mail (smtp.url), MQTT (mqtt.host) and a command (command.path); an empty\n"
    "value switches a channel off. Passwords are stored encrypted and never shown. The FTP\n"
    "fields are those of the picture upload and the link in the messages. The web fields say\n"
    "where the web server of a running host listens (its users: 'tovrek-host web').\n"
    "\n"
    "Fields:\n";

// Both records, loaded afresh.
delivery::CommSettings LoadComm(system::SettingsStore &store) {
    delivery::CommSettings settings;
    alarm::FtpSettings ftp;  // loads the record (and generates the page directories on first use)
    settings.ftp = ftp.record;
    settings.delivery = delivery::LoadDeliveryRecord(store);
    return settings;
}

}  // namespace

int CommCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kCommHelp << delivery::CommFieldsHelp() << web::WebFieldsHelp();
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {});
    if (parsed.Positional().empty()) {
        throw UsageError("missing subcommand (show, set)");
    }
    const std::string sub = parsed.Positional()[0];
    system::SettingsStore store;
    if (sub == "show") {
        parsed.ExpectPositional(1, 1);
        std::cout << delivery::DescribeComm(LoadComm(store))
                  << web::DescribeWeb(web::LoadWebRecord(store), web::LoadWebPort());
        return kExitOk;
    }
    if (sub != "set") {
        throw UsageError("unknown subcommand '" + sub + "' (show, set)");
    }
    if (parsed.Positional().size() < 2) {
        throw UsageError("expected FIELD=VALUE...");
    }
    delivery::CommSettings settings = LoadComm(store);
    const delivery::CommSettings before = settings;
    web::WebRecord webRecord = web::LoadWebRecord(store);
    const web::WebRecord webBefore = webRecord;
    const int32_t portBefore = web::LoadWebPort();
    int32_t port = portBefore;
    for (size_t i = 1; i < parsed.Positional().size(); ++i) {
        std::string error;
        bool webField = false;
        if (web::ApplyWebAssignment(webRecord, port, parsed.Positional()[i], &webField, &error)) {
            continue;
        }
        if (webField) {
            throw UsageError(error);
        }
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
    if (settings.delivery.retryMaxSeconds < settings.delivery.retryMinSeconds) {
        throw UsageError("retry.maxSeconds must not be below retry.minSeconds");
    }
    if (std::memcmp(&settings.ftp, &before.ftp, sizeof settings.ftp) != 0) {
        alarm::FtpSettings ftp;
        ftp.record = settings.ftp;
        if (!ftp.Save()) {
            std::cerr << "tovrek-host comm: the FTP record could not be stored; nothing changed\n";
            return kExitFailure;
        }
    }
    if (std::memcmp(&settings.delivery, &before.delivery, sizeof settings.delivery) != 0 &&
        !delivery::SaveDeliveryRecord(store, settings.delivery)) {
        std::cerr << "tovrek-host comm: the delivery record could not be stored\n";
        return kExitFailure;
    }
    if (std::memcmp(&webRecord, &webBefore, sizeof webRecord) != 0 &&
        !web::SaveWebRecord(store, webRecord)) {
        std::cerr << "tovrek-host comm: the web record could not be stored\n";
        return kExitFailure;
    }
    if (port != portBefore && !web::SaveWebPort(port)) {
        std::cerr << "tovrek-host comm: the web server record could not be stored\n";
        return kExitFailure;
    }
    std::cout << "stored; a running host uses it from its next delivery (the web server when "
                 "the host is started again)\n";
    return kExitOk;
}

}  // namespace tovrek::host
