// comm: the settings of the host's communication services, the FTP record and the delivery
// record, shown without their passwords and changed field by field.
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/secret_prompt.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/run/control_channel.h"
#include "host/tovrek-host/web/web_settings.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

// Shows the communication settings or changes them through a list of assignments, working on
// copies in memory until the whole command line has been accepted. For a change, CommCommand loads
// the records, keeps a second copy of each, applies the arguments from left to right and then
// checks the combined result. A usage error on the way is thrown before the first save, so a bad
// last argument also discards the good ones before it. Only records that differ from their first
// copy are written, and a running host is told when the delivery record was among them.
const char kCommHelp[] =
    "usage: tovrek-host comm show\n"
    "       tovrek-host comm set [--password-stdin] FIELD=VALUE... PASSWORD-FIELD...\n"
    "\n"
    "How alarms reach you. A running host delivers every alarm message to each channel that\n"
    "is set: e-mail (smtp.url), MQTT (mqtt.host) and a command (command.path); an empty\n"
    "value switches a channel off. Passwords are stored encrypted and never shown. The FTP\n"
    "fields are those of the picture upload and the link in the messages. The web fields say\n"
    "where the web server of a running host listens (its users: 'tovrek-host web').\n"
    "\n"
    "Give a password field without a value (comm set smtp.password) and it is asked for on\n"
    "the terminal without being shown, or read from standard input with --password-stdin\n"
    "(one line per password field, in the order given). A value on the command line\n"
    "(smtp.password=...) can be read by every user of the computer while the command runs.\n"
    "\n"
    "Fields:\n";

// Both records, loaded afresh.
delivery::CommSettings LoadComm(system::SettingsStore &store) {
    delivery::CommSettings settings;
    alarm::FtpSettings ftp;  // loads the record (and generates the page directories on first use)
    // Only the plain record is carried on; the object that can save it ends with this function, so
    // CommCommand makes a new one when the FTP part has to be stored.
    settings.ftp = ftp.record;
    settings.delivery = delivery::LoadDeliveryRecord(store);
    return settings;
}

// "FIELD=VALUE" for a secret field given without a value: its value read from standard input,
// never from the command line. Throws UsageError when it cannot be asked for.
std::string AskForSecret(const std::string &field, bool fromStdin) {
    // Piped input is refused unless --password-stdin was given, while that flag also works when
    // standard input is a terminal.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    if (!fromStdin && !terminal) {
        throw UsageError(field +
                         ": standard input is not a terminal to ask on; give the "
                         "password on standard input with --password-stdin");
    }
    std::string value;
    if (!ReadSecretLine(field + ": ", &value)) {
        throw UsageError(field + ": no password read (end of input, or a line over " +
                         std::to_string(kMaxSecretLine) + " characters)");
    }
    // The second prompt is limited to interactive use. With --password-stdin each field consumes
    // exactly one line, and a repeat here would swallow the password of the next field.
    if (terminal && !fromStdin) {
        std::string again;
        if (!ReadSecretLine("Again: ", &again) || again != value) {
            throw UsageError(field + ": the two passwords differ; nothing changed");
        }
    }
    // Rebuilt in the form of an ordinary argument, so the caller's loop applies it the same way as
    // a typed one.
    return field + "=" + value;
}

}  // namespace

int CommCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kCommHelp << delivery::CommFieldsHelp() << web::WebFieldsHelp();
        return kExitOk;
    }
    ParsedArgs parsed(args, {"password-stdin"}, {});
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
    // The untouched copies decide later which records are written, so they must be taken before
    // the first assignment is applied.
    const delivery::CommSettings before = settings;
    web::WebRecord webRecord = web::LoadWebRecord(store);
    const web::WebRecord webBefore = webRecord;
    const int32_t portBefore = web::LoadWebPort();
    int32_t port = portBefore;
    const bool passwordStdin = parsed.Flag("password-stdin");
    bool secretAsked = false;
    for (size_t i = 1; i < parsed.Positional().size(); ++i) {
        std::string assignment = parsed.Positional()[i];
        // The first '=' ends the field name, so a value may itself contain '='.
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos && delivery::IsSecretCommField(assignment)) {
            assignment = AskForSecret(assignment, passwordStdin);
            // An empty value such as "smtp.password=" gives no secret away, so the branch below
            // warns only when something follows the '='.
            secretAsked = true;
        } else if (equals != std::string::npos && equals + 1 < assignment.size() &&
                   delivery::IsSecretCommField(assignment.substr(0, equals))) {
            std::cerr << "tovrek-host comm: warning: a password given as an argument can be read "
                         "by other users while the command runs; next time give '"
                      << assignment.substr(0, equals) << "' alone to be asked for it\n";
        }
        std::string error;
        bool webField = false;
        // The web fields are tried first. On failure webField tells the cases apart: set, the
        // argument was a web field and its error is final; unset, the argument goes on to the
        // delivery and FTP fields.
        if (web::ApplyWebAssignment(webRecord, port, assignment, &webField, &error)) {
            continue;
        }
        if (webField) {
            throw UsageError(error);
        }
        if (!delivery::ApplyCommAssignment(settings, assignment, &error)) {
            throw UsageError(error);
        }
    }
    // Catches a flag that had no effect, as in "comm set --password-stdin smtp.password=x", where
    // the value was already given and standard input was never read.
    if (passwordStdin && !secretAsked) {
        throw UsageError(
            "--password-stdin: name a password field without a value, for example "
            "'comm set --password-stdin smtp.password'");
    }
    // Checked after the loop because fields that depend on each other may come in any order. With
    // 10 and 60 stored as the retry limits, setting the minimum to 120 and then the maximum to 300
    // passes through 120 over 60, yet the final pair is accepted.
    for (const std::string &problem : {delivery::SmtpConfigurationProblem(settings.delivery),
                                       delivery::MqttConfigurationProblem(settings.delivery)}) {
        if (!problem.empty()) {
            throw UsageError(problem);
        }
    }
    if (settings.delivery.retryMaxSeconds < settings.delivery.retryMinSeconds) {
        throw UsageError("retry.maxSeconds must not be below retry.minSeconds");
    }
    // Made when a broker is first set, so that `comm show` tells the topics at once.
    delivery::AssignMqttHostId(settings.delivery);
    // The saves run in the order FTP, delivery, web record, port; the first failure returns at
    // once and the later ones are not attempted.
    if (std::memcmp(&settings.ftp, &before.ftp, sizeof settings.ftp) != 0) {
        alarm::FtpSettings ftp;
        ftp.record = settings.ftp;
        if (!ftp.Save()) {
            std::cerr << "tovrek-host comm: the FTP record could not be stored; nothing changed\n";
            return kExitFailure;
        }
    }
    // Compared after AssignMqttHostId, so an id assigned there counts as a change and is stored
    // too. The result also decides whether the running host is contacted.
    const bool deliveryChanged =
        std::memcmp(&settings.delivery, &before.delivery, sizeof settings.delivery) != 0;
    if (deliveryChanged && !delivery::SaveDeliveryRecord(store, settings.delivery)) {
        std::cerr << "tovrek-host comm: the delivery record could not be stored\n";
        return kExitFailure;
    }
    if (std::memcmp(&webRecord, &webBefore, sizeof webRecord) != 0 &&
        !web::SaveWebRecord(store, webRecord)) {
        std::cerr << "tovrek-host comm: the web record could not be stored\n";
        return kExitFailure;
    }
    // The port is kept apart from the web record, with its own load, comparison and save.
    if (port != portBefore && !web::SaveWebPort(port)) {
        std::cerr << "tovrek-host comm: the web server record could not be stored\n";
        return kExitFailure;
    }
    // A running host's home-automation link reads the record now rather than within its
    // periodic read; with no host running there is nobody to tell.
    std::string reply;
    // The order of the conditions matters: without a delivery change no request is sent, and the
    // reply is looked at only after a successful request. rfind with position 0 tests just the
    // start of the reply. A failed request alters only the closing message, not the exit code,
    // since the settings are already stored.
    const bool told =
        deliveryChanged && SendControlRequest("settings", &reply) && reply.rfind("error:", 0) != 0;
    std::cout << "stored; a running host uses it from its next delivery"
              << (told ? ", its home-automation link at once" : "")
              << " (the web server when the host is started again)\n";
    return kExitOk;
}

}  // namespace tovrek::host
