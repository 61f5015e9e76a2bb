// The factions of a Models job, in the order they run, each with its state.
#pragma once

#include <string>
#include <vector>

#include <QAbstractTableModel>

namespace app {

class QueueModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum class State { waiting, running, done, failed, cancelled };
    enum Column { FactionColumn, StateColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void set_queue(const std::vector<std::string>& factions);  // every one waiting
    // A faction's state, with what the window says of it; `whole` is the tooltip (the whole
    // text of a shortened message).
    void set_state(int row, State state, const std::string& text, const std::string& whole = "");
    // Every faction not finished is cancelled.
    void cancel_rest();

    State state(int row) const { return rows_.at(static_cast<std::size_t>(row)).state; }
    const std::string& faction(int row) const { return rows_.at(static_cast<std::size_t>(row)).faction; }
    int count(State state) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Row {
        std::string faction;
        State state = State::waiting;
        std::string text;
        std::string whole;
    };
    std::vector<Row> rows_;
};

}  // namespace app
