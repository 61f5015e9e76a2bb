/*
 * Keeps the factions as rows of name, model count and tick, and presents them to Qt views. A whole
 * new list goes through a model reset, while a tick from a view or from code goes through
 * set_ticked, which changes the row and then signals it. Two signals serve two audiences:
 * dataChanged repaints rows, tickedChanged tells listeners that the selection may differ.
 */
#include "app/faction_model.h"

#include "app/texts.h"

namespace app {

void FactionModel::set_factions(std::vector<std::string> names, std::vector<int> counts)
{
    beginResetModel();
    rows_.clear();
    // Counts may be shorter than names: three names with counts {5} give 5, -1, -1, and data()
    // shows a negative count as the name alone.
    for (std::size_t i = 0; i < names.size(); ++i)
        rows_.push_back(Row{std::move(names[i]), i < counts.size() ? counts[i] : -1, false});
    endResetModel();
    // The new rows start unticked, so listeners must recompute whatever they derived from the old
    // ticks.
    emit tickedChanged();
}

int FactionModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FactionModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (r.count < 0) return QString::fromStdString(r.name);
        return QString::fromStdString(r.name + " — " + count_text(r.count, "modèle", "modèles"));
    case NameRole: return QString::fromStdString(r.name);
    case Qt::CheckStateRole: return r.ticked ? Qt::Checked : Qt::Unchecked;
    default: return {};
    }
}

bool FactionModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount()) return false;
    // Only Qt::Checked ticks the row; a partially checked value unticks it.
    set_ticked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags FactionModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

int FactionModel::find(const std::string& name) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].name == name) return static_cast<int>(i);
    return -1;
}

void FactionModel::set_ticked(int row, bool ticked)
{
    // Setting the state a row already has emits nothing, so a listener that writes the same tick
    // back cannot loop.
    if (row < 0 || row >= rowCount() || rows_[static_cast<std::size_t>(row)].ticked == ticked) return;
    rows_[static_cast<std::size_t>(row)].ticked = ticked;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {Qt::CheckStateRole});
    emit tickedChanged();
}

void FactionModel::tick_all(bool ticked)
{
    for (Row& r : rows_) r.ticked = ticked;
    // One range covers all the rows; with an empty list there is no first or last index to give.
    if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    emit tickedChanged();
}

std::vector<std::string> FactionModel::ticked() const
{
    std::vector<std::string> out;
    for (const Row& r : rows_)
        if (r.ticked) out.push_back(r.name);
    return out;
}

}  // namespace app
