/*
 * Paints the label's text shortened to the room it has, while QLabel keeps the whole text. The
 * shortened form is worked out again at each paint, so it follows both a new text and a new width.
 */
#include "app/status_label.h"

#include <QPainter>

namespace app {

QString StatusLabel::shown_text() const
{
    const QString whole = text();
    const int room = contentsRect().width();
    const QFontMetrics fm = fontMetrics();
    if (fm.horizontalAdvance(whole) <= room) return whole;
    if (whole.contains(QString::fromUtf8(" → "))) return fm.elidedText(whole, Qt::ElideMiddle, room);
    // Whole words, as many as fit before the "…".
    const QString dots = QString::fromUtf8("…");
    QString cut = whole;
    // Drops the last word, then the spaces, colons and commas left at the end, until the rest fits
    // with its dots: "a b, c" tries "a b…", then "a…".
    while (!cut.isEmpty()) {
        const int space = cut.lastIndexOf(' ');
        if (space <= 0) break;
        cut.truncate(space);
        while (cut.endsWith(' ') || cut.endsWith(':') || cut.endsWith(',')) cut.chop(1);
        if (fm.horizontalAdvance(cut + dots) <= room) return cut + dots;
    }
    return fm.elidedText(whole, Qt::ElideRight, room);  // one word longer than the room
}

void StatusLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QString shown = shown_text();
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    const QString tip = shown == text() ? QString() : text();
    // Set only when it differs, since each setToolTip sends the widget a change event, here from
    // within a paint.
    if (toolTip() != tip) setToolTip(tip);
}

}  // namespace app
