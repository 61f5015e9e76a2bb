/*
 * Feeds a table view from one vector of activity records, a row for each model at work.
 * set_activity swaps in a whole new vector and tells the view either that cells changed or that
 * the table was reset; data and headerData make the text of a cell or column title only when the
 * view asks.
 */
#include "app/activity_model.h"

namespace app {

void ActivityModel::set_activity(std::vector<common::Activity> at_work)
{
    // Same models as before: their cells change, the view keeps its place.
    bool same = at_work.size() == rows_.size();
    for (std::size_t i = 0; same && i < rows_.size(); ++i) same = at_work[i].model == rows_[i].model;
    if (same) {
        rows_ = std::move(at_work);
        // From empty to empty there is no cell (0, 0) to report, so nothing is signalled.
        if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(at_work);
    endResetModel();
}

int ActivityModel::rowCount(const QModelIndex& parent) const
{
    // A cell of a table has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ActivityModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ActivityModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const common::Activity& a = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::TextAlignmentRole && index.column() == BytesColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case ModelColumn: return QString::fromStdString(a.label);
    case StageColumn: return QString::fromUtf8(common::stage_word(a.stage));
    case BytesColumn: {
        // A negative count is shown as 0; cast unsigned as it is, it would read as an enormous
        // size.
        std::string text = common::size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(a.bytes, 0)));
        // The share needs a known size that has not been passed: 30 received of 120 adds 25 %. The
        // test on expected also prevents a division by zero.
        if (a.stage == common::Stage::download && a.expected > 0 && a.current <= a.expected)
            text += " · " + std::to_string(a.current * 100 / a.expected) + " % de " +
                    common::size_text(static_cast<std::uint64_t>(a.expected));
        return QString::fromStdString(text);
    }
    default: return {};
    }
}

QVariant ActivityModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case ModelColumn: return QString::fromUtf8("Modèle");
    case StageColumn: return QString::fromUtf8("Étape");
    case BytesColumn: return QString::fromUtf8("Reçu");
    default: return {};
    }
}

}  // namespace app
