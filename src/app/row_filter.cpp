/*
 * Decides which rows of a browser table are shown and in what order. The filter text is folded
 * once, when it is set, and split into words; each row's cells are folded whenever the filter
 * runs, so both sides are compared in the same form. Both setters end by invalidating the filter,
 * which makes Qt ask filterAcceptsRow about the rows again.
 */
#include "app/row_filter.h"

#include <QCollator>

#include "app/table_model.h"

namespace app {

QString folded(const QString& text)
{
    QString out;
    // Form D splits "é" into "e" and a combining accent, which the category test then drops: "Été"
    // gives "ete".
    for (const QChar c : text.normalized(QString::NormalizationForm_D))
        if (c.category() != QChar::Mark_NonSpacing) out += c.toLower();
    return out;
}

RowFilter::RowFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    setSortRole(TableModel::SortRole);
    setDynamicSortFilter(true);
}

void RowFilter::set_words(const QString& text)
{
    words_ = folded(text).split(' ', Qt::SkipEmptyParts);
    invalidateFilter();
}

void RowFilter::set_problems_only(bool on)
{
    problems_only_ = on;
    invalidateFilter();
}

bool RowFilter::filterAcceptsRow(int row, const QModelIndex& parent) const
{
    const QAbstractItemModel* m = sourceModel();
    if (problems_only_ && !m->index(row, 0, parent).data(TableModel::ProblemRole).toBool()) return false;
    if (words_.isEmpty()) return true;
    QString all;
    for (int c = 0; c < m->columnCount(parent); ++c) {
        // The tooltip role is searched because it holds the whole text where the cell shows it
        // shortened.
        all += folded(m->index(row, c, parent).data(Qt::ToolTipRole).toString());
        // Keeps a word from matching across two cells: "ab" beside "cd" does not match "bc".
        all += '\n';
    }
    for (const QString& w : words_)
        if (!all.contains(w)) return false;
    return true;
}

// Numbers by value, texts as a French reader orders them (case and accents aside, digits
// by value).
bool RowFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const QVariant a = left.data(sortRole()), b = right.data(sortRole());
    if (a.typeId() != QMetaType::QString || b.typeId() != QMetaType::QString) {
        // A null sorts before any value and two nulls are equal, which keeps the order strict.
        if (a.isNull() || b.isNull()) return a.isNull() && !b.isNull();
        // Values that cannot be compared give Unordered, so neither counts as less than the other.
        return QPartialOrdering::Less == QVariant::compare(a, b);
    }
    static thread_local QCollator collator = [] {
        QCollator c{QLocale(QLocale::French)};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(a.toString(), b.toString()) < 0;
}

}  // namespace app
