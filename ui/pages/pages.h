// The pages a property frame can show.
#pragma once

#include "ui/pages/property_frame.h"

namespace tovrek::ui {

// The device's picture controls as sliders, check boxes and lists that act on it at once. Each
// control's widget is named with the control's id in decimal.
PropertyPage *CreateControlsPage(IAMDeviceControls *controls, QWidget *parent);
// The capture pin's formats, sizes and frame rates; applied with IAMStreamConfig::SetFormat.
// Widgets: "format" (list of formats), "width", "height", "rate".
PropertyPage *CreateFormatPage(IAMStreamConfig *config, QWidget *parent);
// While one lives (on the GUI thread), format pages show the format and offer no change: a
// network camera's stream has the format its camera sends.
class FormatPagesReadOnly {
public:
    FormatPagesReadOnly();
    ~FormatPagesReadOnly();
    FormatPagesReadOnly(const FormatPagesReadOnly &) = delete;
    FormatPagesReadOnly &operator=(const FormatPagesReadOnly &) = delete;

private:
    bool previous;
};
// The crossbar's inputs; applied by routing output 0 to the chosen one. Widget: "input".
PropertyPage *CreateCrossbarPage(IAMCrossbar *crossbar, QWidget *parent);

}  // namespace tovrek::ui
