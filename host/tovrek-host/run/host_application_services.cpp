// The host's own services (alarm delivery, picture upload, retention, web server), each on a
// thread of its own: started after the cameras, stopped before the host ends.
#include "host/tovrek-host/run/host_application.h"

#include "alarm/logs.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/latin1_text.h"

namespace tovrek::host {

// Brings up the host's background services and passes state and requests between them and the
// host. StartServices builds alarm delivery first, because the phase listener and HomeStateNow
// both use it, and ends with the web server. A service whose start fails is reported and its
// pointer reset, so a null pointer means "not there" to the status and stop code. While running,
// ServeHomeRequests takes requests from the home link through HandleRequest and gives it a fresh
// HomeStateNow. StopServices detaches the listener before it stops anything.
void HostApplication::StartServices() {
    alarmDelivery = std::make_unique<delivery::AlarmDelivery>(installRoot);
    alarmDelivery->Start();
    // The callback uses alarmDelivery without a null test, so it may be set only while that object
    // exists.
    observer.SetPhaseListener(
        [this](const HostCamera &camera, const std::string &before, const std::string &after) {
            alarmDelivery->PhaseChanged(camera.number, camera.name, before, after);
        });

    // Always started: it stays idle while no broker is set and follows a later `comm set`.
    homeLink = std::make_unique<delivery::HomeLink>();
    // The link gets a state before its start, so it has one to show from the beginning.
    homeLink->SetState(HomeStateNow());
    std::string failure;
    if (!homeLink->Start(&failure)) {
        display.Event("home automation not started: " + failure);
        alarm::ErrorLog().Write(
            (std::string(kHostLogPrefix) + "home automation not started: " + failure).c_str());
        homeLink.reset();
    }

    // Always started: it reads the stored FTP settings as it goes, so that `comm set ftp.*`
    // (upload switched on or off included) counts without a restart.
    uploader = std::make_unique<upload::PictureUploader>([root = installRoot] {
        // Built anew on each call, and the root is captured by copy, so the callback touches no
        // member of the host.
        alarm::FtpSettings ftp;
        return upload::UploadConfigFromFtpRecord(ftp.record, root);
    });
    std::string why;
    if (!uploader->Start(&why)) {
        display.Event("picture upload not started: " + why);
        alarm::ErrorLog().Write(
            (std::string(kHostLogPrefix) + "picture upload not started: " + why).c_str());
        uploader.reset();
    }

    // Read once here, unlike the FTP settings above: the keeper is given the limits as they stand
    // at this start.
    const delivery::DeliveryRecord limits = delivery::LoadDeliveryRecord(store);
    retention::RetentionConfig config;
    config.installRoot = installRoot;
    config.policy = retention::RetentionPolicy{
        limits.retentionFloorMiB, limits.retentionFloorPercent, limits.retentionMaxAgeDays};
    retention = std::make_unique<retention::RetentionKeeper>(config);
    retention->Start();

    StartWebServer();
}

void HostApplication::StartWebServer() {
    const web::WebConfig config = web::LoadWebConfig(store);
    // Port 0 leaves webServer null and webProblem untouched, so switching the server off is not
    // shown as a failure.
    if (config.port == 0) {
        display.Event("web server off (web.port=0)");
        return;
    }
    webServer = std::make_unique<web::WebServer>(installRoot, config);
    webServer->SetStatus(WebStatusNow());
    std::string why;
    if (!webServer->Start(&why)) {
        webServer.reset();
        // Kept in a member because the server object is gone by now; StatusLines shows it in place
        // of the server's own line.
        webProblem = why;
        display.Event("web server not listening: " + why);
        alarm::ErrorLog().Write(
            (std::string(kHostLogPrefix) + "web server not listening: " + why).c_str());
        return;
    }
    // Start can succeed without the server listening yet; then its status line is shown instead of
    // a URL.
    display.Event(webServer->Listening() ? "web server on " + webServer->Url()
                                         : webServer->StatusLine());
}

delivery::HomeState HostApplication::HomeStateNow() {
    delivery::HomeState home;
    const auto now = Clock::now();
    std::vector<std::string> phases;
    for (const auto &camera : cameras) {
        delivery::HomeCamera shown;
        shown.number = camera->number;
        shown.name = system::Latin1ToUtf8(camera->name);
        const std::string phase = PhaseName(camera->tracker.Current(now));
        shown.phase = delivery::CameraPhaseWord(phase);
        shown.problem = !camera->enabled   ? std::string("disabled")
                        : !camera->present ? "device \"" + system::Latin1ToUtf8(camera->device) +
                                                 "\" not connected"
                                           : camera->health.Describe(now);
        shown.fps = camera->Running() ? camera->fps : 0;
        // Only running cameras count towards the system phase; a disabled or missing one is still
        // listed with its problem.
        if (camera->Running()) {
            phases.push_back(phase);
        }
        home.cameras.push_back(std::move(shown));
    }
    // What the camera server acts on: a mode the store refused is not claimed.
    home.system = delivery::SystemPhase(modeStored ? systemMode : storedMode, detectOn, phases);
    home.queued = alarmDelivery ? alarmDelivery->Queued() : 0;
    return home;
}

// Needs homeLink to be set, and must run on the host thread because HandleRequest checks for it.
void HostApplication::ServeHomeRequests() {
    for (const delivery::HomeRequest &request : homeLink->TakeRequests()) {
        // Requests from the link carry no user of their own, so the history gets the host's
        // effective uid, with request.how telling the way they came.
        homeLink->Answer(request, HandleRequest(request.request, ::geteuid(), request.how));
    }
    // Published after the answers, so that a mode changed by a request shows at once.
    homeLink->SetState(HomeStateNow());
    display.Status(StatusLines());
}

// The services are stopped but not destroyed, so their pointers stay set afterwards. Each is
// tested first, since a failed start leaves it null.
void HostApplication::StopServices() {
    observer.SetPhaseListener(nullptr);
    if (homeLink) {
        homeLink->Stop();
    }
    if (alarmDelivery) {
        alarmDelivery->Stop();
    }
    if (uploader) {
        uploader->Stop();
    }
    if (retention) {
        retention->Stop();
    }
    if (webServer) {
        webServer->Stop();
    }
}

}  // namespace tovrek::host
