// The models of the running export at work right now: each with its stage and the bytes its
// downloads have received.
#pragma once

#include <vector>

#include <QAbstractTableModel>

#include "common/common.h"

namespace app {

class ActivityModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { ModelColumn, StageColumn, BytesColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void set_activity(std::vector<common::Activity> at_work);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<common::Activity> rows_;
};

}  // namespace app
