// A one-line label that never widens the window: a text longer than the room it has is shown
// with its middle elided (the start and the file name at the end stay readable); the whole
// text is its tooltip then.
#pragma once

#include <QLabel>

namespace app {

class StatusLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace app
