// The remote camera dialog on an offscreen Qt, against a camera slave server this process
// registers: the enabling rule, Connect, Find and every way the server's creation fails.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/ui/remote/test_camera_slave.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/wait_cursor.h"
#include "ui/remote/camera_slave_dialog.h"

namespace tovrek::ui {
namespace {

using tovrek::test::ClickById;
using tovrek::test::ControlById;
using tovrek::test::MessageAnswers;
using tovrek::test::RegisteredSlave;
using tovrek::test::SaveScreenshot;
using tovrek::test::SlaveCall;
using tovrek::test::SlaveScript;
using tovrek::test::TestSlaveFactory;
using tovrek::test::ThreadHasCom;

// Asks the control itself, by its id, so the tests see the same state as a user would.
bool Enabled(const QWidget &dialog, int id) {
    return ControlById(dialog, id)->isEnabled();
}

// The cast gives null for another kind of widget, so this id must stay on a QLineEdit.
QLineEdit &NameEdit(const QWidget &dialog) {
    return *qobject_cast<QLineEdit *>(ControlById(dialog, kIdRemoteComputer));
}

// The test is both user and server: script says how the slave answers and records the calls made
// to it, while the dialog is worked through its controls.
class CameraSlaveDialogTest : public tovrek::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // ExpectCleanedUp later takes a thread without COM as proof that the dialog undid its own
        // initialisation, which holds only if COM was not there at the start.
        ASSERT_FALSE(ThreadHasCom()) << "the tests start on a thread without COM";
        dialog = std::make_unique<CameraSlaveDialog>();
    }

    // Shown with the name typed as a user types it.
    void Open(const std::string &name) {
        // The 3 comes back as the last value of the FindCameras calls expected further down.
        dialog->SetFirstFreeNumber(3);
        dialog->show();
        QTest::keyClicks(&NameEdit(*dialog), QString::fromStdString(name));
    }

    // After every command: the server released, COM undone, the wait cursor gone.
    void ExpectCleanedUp() {
        // An object still counted here would mean that a command kept a reference to the server
        // after it was done.
        EXPECT_EQ(script.liveObjects, 0);
        EXPECT_FALSE(ThreadHasCom());
        EXPECT_FALSE(WaitCursorShown());
    }

    void TearDown() override {
        // The dialog goes before the base class tears down, since a widget must not outlive its
        // application.
        dialog.reset();
        UiTest::TearDown();
    }

    // Must stay above factory, which is built from it: members are made in the order of their
    // declaration and destroyed in reverse.
    SlaveScript script;
    TestSlaveFactory factory{script};
    // Made once the test's application exists.
    std::unique_ptr<CameraSlaveDialog> dialog;
};

TEST_F(CameraSlaveDialogTest, OpensWithItsControlsAndNothingToDoUntilANameIsTyped) {
    dialog->show();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Camera slave"));
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowSystemMenuHint);
    const std::vector<std::pair<int, const char *>> buttons = {
        {kIdSlaveFind, "Find"}, {kIdSlaveConnect, "Connect"}, {kIdSlaveCancel, "Cancel"}};
    for (const auto &[id, text] : buttons) {
        // The cast gives null when the control is not a push button, hence the assertion before
        // its text is read.
        auto *button = qobject_cast<QPushButton *>(ControlById(*dialog, id));
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->text().toStdString(), text);
    }
    // The default button is the one that Enter presses, which makes Enter mean Find.
    EXPECT_TRUE(qobject_cast<QPushButton *>(ControlById(*dialog, kIdSlaveFind))->isDefault());
    bool labelled = false;
    // The label is looked for by its text among all the labels, so its place in the dialog does
    // not matter.
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        labelled = labelled || label->text() == QStringLiteral("Computer name or IP address");
    }
    EXPECT_TRUE(labelled);
    EXPECT_TRUE(NameEdit(*dialog).text().isEmpty());

    // Connect and Find go together with the name, typed or deleted one character at a time.
    EXPECT_FALSE(Enabled(*dialog, kIdSlaveConnect));
    EXPECT_FALSE(Enabled(*dialog, kIdSlaveFind));
    QTest::keyClick(&NameEdit(*dialog), Qt::Key_A);
    EXPECT_TRUE(Enabled(*dialog, kIdSlaveConnect));
    EXPECT_TRUE(Enabled(*dialog, kIdSlaveFind));
    EXPECT_EQ(dialog->RemoteComputer(), "a");
    QTest::keyClick(&NameEdit(*dialog), Qt::Key_Backspace);
    EXPECT_FALSE(Enabled(*dialog, kIdSlaveConnect));
    EXPECT_FALSE(Enabled(*dialog, kIdSlaveFind));
    EXPECT_EQ(dialog->RemoteComputer(), "");
    // Enter with no name finds nothing: the disabled Find is not pressed.
    RegisteredSlave registered(factory);
    {
        MessageAnswers messages;
        // The slave is registered by now, so if Enter did get through to Find, it would show up as
        // a call or a message.
        QTest::keyClick(dialog.get(), Qt::Key_Return);
        EXPECT_TRUE(messages.texts.empty());
    }
    EXPECT_TRUE(script.calls.empty());
    EXPECT_TRUE(dialog->isVisible());

    QTest::keyClicks(&NameEdit(*dialog), QStringLiteral("camera-pc.local"));
    EXPECT_TRUE(SaveScreenshot(*dialog, "camera_slave"));
}

TEST_F(CameraSlaveDialogTest, TheNameFitsTheServersBufferInWholeCharacters) {
    dialog->show();
    NameEdit(*dialog).setText(QString(300, QLatin1Char('h')));
    // 300 characters of one byte each are cut to the 259 that fit.
    EXPECT_EQ(dialog->RemoteComputer(), std::string(259, 'h'));
    // Two bytes each: 129 of them fit 259 bytes.
    NameEdit(*dialog).setText(QString(259, QChar(0x00E9)));
    // Where the character takes two bytes, 259 of them make 518, cut to 258 bytes or 129
    // characters. A cut at 259 would leave half a character, and the decoded text would no longer
    // equal size / 2 whole ones.
    EXPECT_EQ(QString::fromLocal8Bit(dialog->RemoteComputer().c_str()),
              QString(static_cast<int>(dialog->RemoteComputer().size()) / 2, QChar(0x00E9)));
    EXPECT_LE(dialog->RemoteComputer().size(), 259u);
}

TEST_F(CameraSlaveDialogTest, ConnectTellsWhetherTheSlaveAnswersAndNeverCloses) {
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    Open("camera-pc");
    struct Case {
        const char *name;
        const char *message;
    };
    for (const Case &c :
         {Case{"camera-pc", "Slave responding"}, Case{"10.0.0.9", "Slave not responding"}}) {
        NameEdit(*dialog).setText(QString::fromLatin1(c.name));
        // The record is cleared for each name, so the comparison below sees the calls of this case
        // alone.
        script.calls.clear();
        MessageAnswers messages;
        ClickById(*dialog, kIdSlaveConnect);
        EXPECT_EQ(messages.texts, std::vector<std::string>{c.message}) << c.name;
        // An ASSERT, because the lines after it read calls[0], which must exist.
        ASSERT_EQ(script.calls, (std::vector<SlaveCall>{{"IsResponding", c.name}})) << c.name;
        // The flags were noted during the call itself; by now the cursor and COM are expected to
        // be gone again.
        EXPECT_TRUE(script.calls[0].waitCursor) << c.name;
        EXPECT_TRUE(script.calls[0].comInitialised) << c.name;
        EXPECT_TRUE(dialog->isVisible()) << c.name;
        ExpectCleanedUp();
    }
}

TEST_F(CameraSlaveDialogTest, FindClosesOnlyWhenTheSlaveAnswersAndFinds) {
    RegisteredSlave registered(factory);
    script.responding = {"found", "finds-nothing"};
    // "silent" would find cameras but does not answer, and "finds-nothing" answers but finds none.
    // Only "found" is in both lists, so each condition is tested without the other.
    script.finding = {"found", "silent"};
    struct Case {
        const char *name;
        std::vector<SlaveCall> calls;
        std::vector<std::string> messages;
        bool closed;
    };
    // "found" has to stay last, because it closes the dialog that the other cases still need.
    const std::vector<Case> cases = {
        // FindCameras is never asked of a slave that does not answer.
        {"silent", {{"IsResponding", "silent"}}, {"Slave not responding"}, false},
        {"finds-nothing",
         {{"IsResponding", "finds-nothing"}, {"FindCameras", "finds-nothing", 3}},
         {"Slave not responding"},
         false},
        {"found", {{"IsResponding", "found"}, {"FindCameras", "found", 3}}, {}, true},
    };
    Open("x");
    for (const Case &c : cases) {
        NameEdit(*dialog).setText(QString::fromLatin1(c.name));
        script.calls.clear();
        MessageAnswers messages;
        // Enter is Find.
        QTest::keyClick(&NameEdit(*dialog), Qt::Key_Return);
        EXPECT_EQ(script.calls, c.calls) << c.name;
        for (const SlaveCall &call : script.calls) {
            EXPECT_TRUE(call.waitCursor && call.comInitialised) << c.name << " " << call.method;
        }
        EXPECT_EQ(messages.texts, c.messages) << c.name;
        // A failed search leaves the dialog open, so another name can be tried in it.
        EXPECT_EQ(dialog->isVisible(), !c.closed) << c.name;
        ExpectCleanedUp();
    }
    // The result comes from the last case, the one that closed the dialog.
    EXPECT_EQ(dialog->result(), IDOK);
}

TEST_F(CameraSlaveDialogTest, AServerThatCannotBeCreatedIsNamedAndTheDialogStaysOpen) {
    // creation is what the factory returns, offersSlave says whether the object made has the
    // interface, and message is the text the dialog must show.
    struct Case {
        const char *what;
        bool registered;
        HRESULT creation;
        bool offersSlave;
        const char *message;
    };
    // Creation can fail at the registration, in the factory or at the interface of a finished
    // object. The last two both end as E_NOINTERFACE. E_OUTOFMEMORY is shown with a general text,
    // matched letter for letter, not by its name.
    const std::vector<Case> cases = {
        {"nothing registered", false, S_OK, true, "REGDB_E_CLASSNOTREG"},
        {"factory without the interface", true, E_NOINTERFACE, true, "E_NOINTERFACE"},
        {"object without ICameraSlave", true, S_OK, false, "E_NOINTERFACE"},
        {"no aggregation", true, CLASS_E_NOAGGREGATION, true, "CLASS_E_NOAGGREGATION"},
        {"out of memory", true, E_OUTOFMEMORY, true, "Unkown fault"},
    };
    Open("camera-pc");
    for (const Case &c : cases) {
        factory.creationResult = c.creation;
        factory.offersSlave = c.offersSlave;
        // Holds the registration for one case only. It ends with the loop body, so the next case
        // starts with nothing registered, and an empty optional is the case without a server.
        std::optional<RegisteredSlave> registered;
        if (c.registered) {
            registered.emplace(factory);
        }
        // Both commands have to create the server first, so each must report the same failure and
        // clean up after it.
        for (int command : {kIdSlaveConnect, kIdSlaveFind}) {
            MessageAnswers messages;
            ClickById(*dialog, command);
            EXPECT_EQ(messages.texts, std::vector<std::string>{c.message})
                << c.what << " " << command;
            EXPECT_TRUE(dialog->isVisible()) << c.what << " " << command;
            ExpectCleanedUp();
        }
    }
    // No case got as far as a usable slave, so not one method may have been called on it.
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(CameraSlaveDialogTest, CancelAndEscEndTheDialogWithoutAskingTheServer) {
    // A working server is registered, so an empty call record shows that the dialog did not ask
    // it, not that it could not.
    RegisteredSlave registered(factory);
    Open("camera-pc");
    ClickById(*dialog, kIdSlaveCancel);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), IDCANCEL);
    // Clears the IDCANCEL left by the button, so the value checked after Esc must have been set by
    // Esc.
    dialog->setResult(0);
    dialog->show();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), IDCANCEL);
    EXPECT_TRUE(script.calls.empty());
}

}  // namespace
}  // namespace tovrek::ui
