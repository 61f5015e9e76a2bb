// One table of the package browser as a Qt model: rows of cells, each with its text, the key
// it sorts by, its tooltip, colour and alignment, and whether the row shows a problem. The
// browser's lists (models, mapping, maps) are three of them, sorted and filtered by a
// RowFilter, so their data can be tested without widgets.
#pragma once

#include <vector>

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QStringList>
#include <QVariant>

namespace app {

struct Cell {
    QString text;
    QVariant key;      // what the column sorts by; the text when null
    QString tip;       // the whole text when the cell shows it shortened; else the text
    QColor colour;     // invalid: the palette's
    bool right = false;
};

class TableModel : public QAbstractTableModel {
public:
    static constexpr int ProblemRole = Qt::UserRole + 1;  // bool: the row shows a problem
    static constexpr int SortRole = Qt::UserRole + 2;

    TableModel(QStringList headers, QObject* parent = nullptr);

    void set_rows(std::vector<std::vector<Cell>> rows, std::vector<bool> problems);
    void set_icon(int row, const QIcon& icon);  // beside the first column's text
    const Cell& cell(int row, int column) const { return rows_[std::size_t(row)][std::size_t(column)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList headers_;
    std::vector<std::vector<Cell>> rows_;
    std::vector<bool> problems_;
    std::vector<QIcon> icons_;
};

}  // namespace app
