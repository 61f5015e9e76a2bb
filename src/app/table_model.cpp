/*
 * Holds a table's cells, problem flags and icons, and answers Qt's queries about them by role.
 * set_rows replaces all three together and gives them one entry per row, which data relies on when
 * it indexes them after checking the row against rows_ alone. Icons start out null and are filled
 * in afterwards, row by row, through set_icon.
 */
#include "app/table_model.h"

namespace app {

TableModel::TableModel(QStringList headers, QObject* parent) : QAbstractTableModel(parent), headers_(std::move(headers)) {}

void TableModel::set_rows(std::vector<std::vector<Cell>> rows, std::vector<bool> problems)
{
    beginResetModel();
    rows_ = std::move(rows);
    // Short rows are filled with empty cells and long ones cut, so every column below columnCount
    // exists in every row.
    for (auto& r : rows_) r.resize(std::size_t(headers_.size()));
    problems_ = std::move(problems);
    // Rows without a flag of their own count as having no problem.
    problems_.resize(rows_.size(), false);
    icons_.assign(rows_.size(), QIcon());
    endResetModel();
}

void TableModel::set_icon(int row, const QIcon& icon)
{
    // A row outside the present table is ignored, for instance one numbered before set_rows
    // brought in a shorter list.
    if (row < 0 || std::size_t(row) >= icons_.size()) return;
    icons_[std::size_t(row)] = icon;
    // Only the decoration of the first column is announced, the one cell where data returns the
    // icon.
    emit dataChanged(index(row, 0), index(row, 0), {Qt::DecorationRole});
}

// Cells have no children: a valid parent gives 0, as Qt expects of a table.
int TableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int TableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(headers_.size()); }

QVariant TableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || std::size_t(index.row()) >= rows_.size()) return {};
    const Cell& c = cell(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole: return c.text;
    case Qt::ToolTipRole: return c.tip.isEmpty() ? (c.text.isEmpty() ? QVariant() : QVariant(c.text)) : QVariant(c.tip);
    case Qt::ForegroundRole: return c.colour.isValid() ? QVariant(c.colour) : QVariant();
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(c.right ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::DecorationRole:
        return index.column() == 0 && !icons_[std::size_t(index.row())].isNull() ? QVariant(icons_[std::size_t(index.row())])
                                                                                 : QVariant();
    case ProblemRole: return bool(problems_[std::size_t(index.row())]);
    // A null key falls back to the text, which RowFilter then compares as French text rather than
    // by value.
    case SortRole: return c.key.isNull() ? QVariant(c.text) : c.key;
    default: return {};
    }
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
        return headers_[section];
    return {};
}

}  // namespace app
