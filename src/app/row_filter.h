// Sorting and filtering of a browser table: the rows whose text holds every word typed in
// the filter box (accents and case ignored), optionally only those that show a problem.
#pragma once

#include <QSortFilterProxyModel>
#include <QStringList>

namespace app {

class RowFilter : public QSortFilterProxyModel {
public:
    explicit RowFilter(QObject* parent = nullptr);
    void set_words(const QString& text);
    void set_problems_only(bool on);
    bool problems_only() const { return problems_only_; }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QStringList words_;
    bool problems_only_ = false;
};

// Text folded for matching: lower case, without accents.
QString folded(const QString& text);

}  // namespace app
