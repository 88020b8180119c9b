// PropertyFrame: the modal frame that shows a device part's pages (its picture controls, its
// capture formats, its inputs), and the presenter that opens it for the media layer.
#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "platform/media/media.h"

class QTabWidget;

namespace tovrek::ui {

// Numeric ids of the frame's buttons.
constexpr int kFrameOk = 1;
constexpr int kFrameCancel = 2;
constexpr int kFrameApply = 0x3021;

// A page of the frame. Changes made on a page that acts at once need no Apply.
class PropertyPage : public QWidget {
public:
    using QWidget::QWidget;
    // Applies what the page holds; false (after telling the user why) when the device refused.
    virtual bool Apply() { return true; }
};

// Created and run on the GUI thread; holds a reference on its object while open.
class PropertyFrame : public QDialog {
public:
    // The pages of `pages` that this system knows, over `object`; unknown pages are left out.
    PropertyFrame(QWidget *owner, IUnknown *object, const CLSID *pages, ULONG pageCount);
    ~PropertyFrame() override;
    PropertyFrame(const PropertyFrame &) = delete;
    PropertyFrame &operator=(const PropertyFrame &) = delete;

    int PageCount() const;
    PropertyPage *Page(int index) const;
    void accept() override;

private:
    bool ApplyAll();

    IUnknown *object;
    QTabWidget *tabs;
};

// Installs the presenter for the life of the object (the previous one comes back after).
class DialogPresenterInstallation {
public:
    DialogPresenterInstallation();
    ~DialogPresenterInstallation();
    DialogPresenterInstallation(const DialogPresenterInstallation &) = delete;
    DialogPresenterInstallation &operator=(const DialogPresenterInstallation &) = delete;

private:
    DialogPresenter *previous;
};

// Called with each frame once it is shown and before its modal loop waits for the user; lets
// tests act on the real frame. Null: none.
void SetPropertyFrameObserver(std::function<void(PropertyFrame &)> observer);

}  // namespace tovrek::ui
