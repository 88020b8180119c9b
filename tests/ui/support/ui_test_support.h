// What the user interface tests share: an offscreen Qt application per test process, controls
// found and clicked by id, modal windows answered while the code under test waits in them, and
// screenshots kept in the build tree for review.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/identity/identity.h"
#include "tests/server/server_fixture.h"

namespace tovrek::test {

// A server test with an offscreen Qt application (created once per test process).
class UiTest : public ServerTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The control of the window with this id; fails the test (and answers null) when missing.
QWidget *ControlById(const QWidget &window, int id);
// Clicks the button with this id.
void ClickById(const QWidget &window, int id);

// Types text into the widget a character at a time, as key events carrying the character (any
// character, where QTest::keyClicks takes ASCII only).
void TypeText(QWidget &widget, const QString &text);

// Runs Qt's event loop until condition holds; false after the timeout.
bool ProcessEventsUntil(const std::function<bool()> &condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Answers modal windows while it lives: every time a modal window is active, handler gets it
// and does what a user would (clicks a button, closes it). The handler runs from Qt's event
// loop, so it also answers windows opened inside the code under test.
class ModalAnswerer {
public:
    explicit ModalAnswerer(const std::function<void(QWidget &modal)> &handler);
    ~ModalAnswerer();
    ModalAnswerer(const ModalAnswerer &) = delete;
    ModalAnswerer &operator=(const ModalAnswerer &) = delete;

private:
    struct Impl;
    Impl *impl;
};

// The texts of the message boxes answered through AnswerMessageBox.
struct SeenMessages {
    std::vector<std::string> texts;
};
// Clicks the button with the given text ("OK", "&Yes", "&No") in a message box and records its
// text; false when the window is not a message box.
bool AnswerMessageBox(QWidget &modal, const QString &button, SeenMessages *seen);

// Answers the message boxes of the dialogs as a user would while it lives: Yes or No to a
// question (as `answer` says), OK to a notice; records their texts.
class MessageAnswers {
public:
    MessageAnswers();
    std::vector<std::string> texts;
    int answer = IDNO;

private:
    ModalAnswerer answerer;
};

// Saves a picture of the window as <build dir>/screenshots/<name>.png; false when it cannot.
bool SaveScreenshot(QWidget &window, const std::string &name);

}  // namespace tovrek::test
