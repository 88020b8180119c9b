// The user interface test helpers.
#include "tests/ui/support/ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include "ui/common/control_ids.h"
#include "ui/common/message_boxes.h"
#include "ui/common/ui_application.h"

namespace tovrek::test {

// Builds on ServerTest to run dialogs without a screen and drive them as a user would. Helpers
// find controls by id, click them and send keystrokes. A click that opens a modal window returns
// after that window closes, so a ModalAnswerer or MessageAnswers must already be alive; its timer
// ticks inside the modal loop and hands over the active window.
void UiTest::SetUp() {
    ServerTest::SetUp();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform variable must be set before this call, because Qt reads it while the
    // application is constructed.
    ASSERT_TRUE(ui::EnsureApplication());
}

void UiTest::TearDown() {
    for (QWidget *window : QApplication::topLevelWidgets()) {
        window->close();
    }
    // Runs what the closing windows queued before ServerTest tears down its part.
    QApplication::processEvents();
    ServerTest::TearDown();
}

QWidget *ControlById(const QWidget &window, int id) {
    QWidget *control = ui::Control(window, id);
    // EXPECT rather than ASSERT: the function returns a value, so callers must cope with null.
    EXPECT_NE(control, nullptr) << "no control " << id;
    return control;
}

void ClickById(const QWidget &window, int id) {
    auto *button = qobject_cast<QAbstractButton *>(ControlById(window, id));
    ASSERT_NE(button, nullptr) << "control " << id << " is not a button";
    // click() does nothing on a disabled button, so without this check the test would carry on as
    // if clicked.
    ASSERT_TRUE(button->isEnabled()) << "control " << id << " is disabled";
    button->click();
}

void TypeText(QWidget &widget, const QString &text) {
    for (const QChar c : text) {
        for (QTest::KeyAction action : {QTest::Press, QTest::Release}) {
            QTest::sendKeyEvent(action, &widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

bool ProcessEventsUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct ModalAnswerer::Impl {
    QTimer timer;
};

ModalAnswerer::ModalAnswerer(const std::function<void(QWidget &modal)> &handler) : impl(new Impl) {
    QObject::connect(&impl->timer, &QTimer::timeout, [handler] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible()) {
            // Called again on each tick while the window stays active, so a handler must tolerate
            // seeing the same window repeatedly.
            handler(*modal);
        }
    });
    impl->timer.start(10);
}

ModalAnswerer::~ModalAnswerer() {
    delete impl;
}

bool AnswerMessageBox(QWidget &modal, const QString &button, SeenMessages *seen) {
    auto *box = qobject_cast<QMessageBox *>(&modal);
    if (box == nullptr || box->objectName() != QLatin1String(ui::kMessageBoxName)) {
        return false;
    }
    if (seen != nullptr) {
        seen->texts.push_back(box->text().toStdString());
    }
    for (QAbstractButton *candidate : box->buttons()) {
        if (candidate->text() == button) {
            candidate->click();
            return true;
        }
    }
    ADD_FAILURE() << "no button " << button.toStdString() << " in \"" << box->text().toStdString()
                  << "\"";
    // Closes the box even though the test has failed; otherwise the code waiting in exec() would
    // never return.
    box->reject();
    return true;
}

MessageAnswers::MessageAnswers()
    : answerer([this](QWidget &modal) {
          auto *box = qobject_cast<QMessageBox *>(&modal);
          if (box == nullptr) {
              return;
          }
          texts.push_back(box->text().toStdString());
          // `answer` is read at each box, so a test can change it between questions; values other
          // than IDYES mean No.
          QAbstractButton *button =
              box->button(answer == IDYES ? QMessageBox::Yes : QMessageBox::No);
          if (button == nullptr) {
              button = box->button(QMessageBox::Ok);
          }
          button->click();
      }) {}

bool SaveScreenshot(QWidget &window, const std::string &name) {
    const char *build = std::getenv("TOVREK_BUILD_DIR");
    const QString directory =
        QString::fromLocal8Bit(build != nullptr ? build : ".") + QStringLiteral("/screenshots");
    if (!QDir().mkpath(directory)) {
        return false;
    }
    QApplication::processEvents();
    return window.grab().save(directory + QLatin1Char('/') + QString::fromStdString(name) +
                              QStringLiteral(".png"));
}

}  // namespace tovrek::test
