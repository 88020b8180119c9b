// Takes the URLs the desktop would open in its browser, for QDesktopServices::setUrlHandler.
#pragma once

#include <QObject>
#include <QUrl>

#include <vector>

namespace tovrek::test {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void Open(const QUrl &url) { opened.push_back(url); }
};

}  // namespace tovrek::test
