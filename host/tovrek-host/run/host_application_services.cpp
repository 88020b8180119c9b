// The host's own services (alarm delivery, picture upload, retention, web server), each on a
// thread of its own: started after the cameras, stopped before the host ends.
#include "host/tovrek-host/run/host_application.h"

#include "alarm/logs.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/run/system_mode.h"

namespace tovrek::host {

void HostApplication::StartServices() {
    alarmDelivery = std::make_unique<delivery::AlarmDelivery>(installRoot);
    alarmDelivery->Start();
    observer.SetPhaseListener(
        [this](const HostCamera &camera, const std::string &before, const std::string &after) {
            alarmDelivery->PhaseChanged(camera.number, camera.name, before, after);
        });

    // Always started: it reads the stored FTP settings as it goes, so that `comm set ftp.*`
    // (upload switched on or off included) counts without a restart.
    uploader = std::make_unique<upload::PictureUploader>([root = installRoot] {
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
    if (config.port == 0) {
        display.Event("web server off (web.port=0)");
        return;
    }
    webServer = std::make_unique<web::WebServer>(installRoot, config);
    webServer->SetStatus(WebStatusNow());
    std::string why;
    if (!webServer->Start(&why)) {
        webServer.reset();
        webProblem = why;
        display.Event("web server not listening: " + why);
        alarm::ErrorLog().Write(
            (std::string(kHostLogPrefix) + "web server not listening: " + why).c_str());
        return;
    }
    display.Event("web server on " + webServer->Url());
}

void HostApplication::StopServices() {
    observer.SetPhaseListener(nullptr);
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
