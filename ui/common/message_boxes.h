// The message boxes of the dialogs: modal over their owner, with the system's texts as they
// stand.
#pragma once

#include <QWidget>

#include <string>

namespace tovrek::ui {

// The caption of every message box of the dialogs.
constexpr char kMessageCaption[] = "Cameras";
// The object name of every message box, so that tests find and answer it.
constexpr char kMessageBoxName[] = "tovrekMessageBox";

// A box with an OK button.
void ShowMessage(QWidget *owner, const std::string &text);
// A question with Yes and No; true when the answer is Yes.
bool AskYesNo(QWidget *owner, const std::string &text);

}  // namespace tovrek::ui
