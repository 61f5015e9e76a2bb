// A one-line label that never widens the window. A text longer than the room it has is cut at
// the end of a word and ended by "…"; one that names a path (" → ") keeps its start and its
// end (the file name), its middle elided. The whole text is its tooltip then.
#pragma once

#include <QLabel>

namespace app {

class StatusLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    // The text as drawn at the label's present width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace app
