// The factions of the selected source as a list that can be ticked, each with its number of
// models when the source knows it without downloading.
#pragma once

#include <string>
#include <vector>

#include <QAbstractListModel>

namespace app {

class FactionModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr int NameRole = Qt::UserRole + 1;  // the faction's name alone (search, export)

    using QAbstractListModel::QAbstractListModel;

    // A new list, nothing ticked; `counts` is empty or one number per name (< 0: unknown).
    void set_factions(std::vector<std::string> names, std::vector<int> counts = {});
    void clear() { set_factions({}); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::string& name(int row) const { return rows_[static_cast<std::size_t>(row)].name; }
    int find(const std::string& name) const;  // its row, or -1
    void set_ticked(int row, bool ticked);
    void tick_all(bool ticked);
    // The ticked factions, in list order.
    std::vector<std::string> ticked() const;

signals:
    void tickedChanged();

private:
    struct Row {
        std::string name;
        int count = -1;
        bool ticked = false;
    };
    std::vector<Row> rows_;
};

}  // namespace app
