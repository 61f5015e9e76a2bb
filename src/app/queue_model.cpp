/*
 * Holds one row per faction and serves it to a Qt view as two columns, the name and the state.
 * set_queue() replaces all the rows in a model reset; after that changes go through set_state(),
 * which tells the view which row to repaint.
 */
#include "app/queue_model.h"

#include <QBrush>
#include <QColor>

namespace app {

void QueueModel::set_queue(const std::vector<std::string>& factions)
{
    beginResetModel();
    rows_.clear();
    for (const std::string& f : factions) rows_.push_back(Row{f, State::waiting, "en attente", ""});
    endResetModel();
}

void QueueModel::set_state(int row, State state, const std::string& text, const std::string& whole)
{
    // A row outside the queue is ignored here, whereas state() and faction() throw through at().
    if (row < 0 || row >= rowCount()) return;
    Row& r = rows_[static_cast<std::size_t>(row)];
    r.state = state;
    r.text = text;
    r.whole = whole;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void QueueModel::cancel_rest()
{
    for (int row = 0; row < rowCount(); ++row) {
        const State s = rows_[static_cast<std::size_t>(row)].state;
        // Finished and failed rows keep their state and text; a cancelled one loses its tooltip,
        // since `whole` defaults to empty.
        if (s == State::waiting || s == State::running) set_state(row, State::cancelled, "annulé");
    }
}

int QueueModel::count(State state) const
{
    int n = 0;
    for (const Row& r : rows_) n += r.state == state;
    return n;
}

int QueueModel::rowCount(const QModelIndex& parent) const
{
    // In a table no cell has children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int QueueModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QueueModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        return QString::fromStdString(index.column() == FactionColumn ? r.faction : r.text);
    }
    // Without a whole text the role falls through to an empty QVariant, and no tooltip appears.
    if (role == Qt::ToolTipRole && index.column() == StateColumn && !r.whole.empty())
        return QString::fromStdString(r.whole);
    if (role == Qt::ForegroundRole && index.column() == StateColumn) {
        if (r.state == State::failed) return QBrush(QColor(0xb0, 0x20, 0x20));
        if (r.state == State::waiting || r.state == State::cancelled) return QBrush(QColor("gray"));
    }
    return {};
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == FactionColumn ? QString::fromUtf8("Faction") : QString::fromUtf8("État");
}

}  // namespace app
