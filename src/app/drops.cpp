// Drops of ZIP files on a window: the first local ZIP dropped is opened.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "app/browser.h"

namespace app {

namespace {

// Created with the watched widget as its QObject parent, so the widget's destruction also deletes
// it.
class DropFilter : public QObject {
public:
    DropFilter(QObject* parent, std::function<void(const QString&)> open) : QObject(parent), open_(std::move(open)) {}

    // The suffix test ignores case and the first match wins: dropping notes.txt, A.ZIP and b.zip
    // gives A.ZIP. An empty string means that nothing here can be opened.
    static QString zip_of(const QMimeData* data)
    {
        if (!data || !data->hasUrls()) return {};
        for (const QUrl& url : data->urls())
            if (url.isLocalFile() && url.toLocalFile().endsWith(".zip", Qt::CaseInsensitive)) return url.toLocalFile();
        return {};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            // QDragEnterEvent and QDragMoveEvent both derive from QDropEvent, so this one cast
            // serves both.
            auto* e = static_cast<QDropEvent*>(event);
            if (!zip_of(e->mimeData()).isEmpty()) {
                e->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* e = static_cast<QDropEvent*>(event);
            const QString path = zip_of(e->mimeData());
            if (!path.isEmpty()) {
                e->acceptProposedAction();
                open_(path);
                return true;
            }
        }
        // Whatever holds no local ZIP goes to the base class, which returns false, so the target
        // still handles it itself.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(const QString&)> open_;
};

}  // namespace

void accept_package_drops(QWidget* target, std::function<void(const QString&)> open)
{
    target->setAcceptDrops(true);
    target->installEventFilter(new DropFilter(target, std::move(open)));
}

}  // namespace app
