// The package browser's top view of one map: the table, and each piece's footprint placed by
// position, yaw and scale, coloured by terrain type.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QWidget>

#include "package/package.h"

namespace app {

class MapView : public QWidget {
public:
    explicit MapView(QWidget* parent = nullptr);
    void set_map(const package::MapRow& map, const std::vector<std::pair<std::string, package::Footprint>>& footprints);
    void clear();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    package::MapRow map_;
    std::vector<std::pair<std::string, package::Footprint>> footprints_;
    bool has_map_ = false;
};

// The colour a terrain type is drawn in.
QColor terrain_colour(const std::string& type);

}  // namespace app
