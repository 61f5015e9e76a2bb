/*
 * Paints a package map from above, scaled to the widget, with a legend below it. set_map copies
 * the map and its footprints and clear only lowers a flag; both ask for a repaint, and paintEvent
 * works out the whole picture again from that state. terrain_colour serves the pieces and the
 * legend alike, so their colours agree.
 */
#include "app/mapview.h"

#include <QPainter>

namespace app {

QColor terrain_colour(const std::string& type)
{
    static const std::vector<std::pair<std::string, QColor>> colours = {
        {"ruins", QColor(176, 120, 80)},    {"woods", QColor(60, 150, 60)},       {"hill", QColor(170, 150, 90)},
        {"building", QColor(150, 90, 170)}, {"industrial", QColor(200, 170, 40)}, {"barricade", QColor(210, 90, 60)},
        {"crater", QColor(120, 110, 100)},  {"water", QColor(60, 130, 210)},      {"river", QColor(90, 170, 230)},
        {"swamp", QColor(90, 120, 80)},     {"impassable", QColor(100, 100, 110)},
    };
    // Exact, case-sensitive match. Any other name takes its hue from its hash, so it has the same
    // colour wherever it appears in the window.
    for (const auto& [name, c] : colours)
        if (name == type) return c;
    return QColor::fromHsv(int(std::hash<std::string>{}(type) % 360), 140, 200);
}

MapView::MapView(QWidget* parent) : QWidget(parent) { setMinimumSize(320, 240); }

void MapView::set_map(const package::MapRow& map,
                      const std::vector<std::pair<std::string, package::Footprint>>& footprints)
{
    map_ = map;
    footprints_ = footprints;
    has_map_ = true;
    update();
}

void MapView::clear()
{
    has_map_ = false;
    update();
}

void MapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(48, 53, 60));
    if (!has_map_) return;
    p.setRenderHint(QPainter::Antialiasing);

    // Footprints are found by GLB name; one that is absent or not known becomes a unit square
    // centred on the piece.
    auto footprint = [&](const std::string& glb) {
        for (const auto& [name, f] : footprints_)
            if (name == glb && f.known) return f;
        return package::Footprint{-0.5, 0.5, -0.5, 0.5, false};
    };
    // Seen from above: x to the right, depth (the piece's y) upwards; a positive yaw turns
    // a piece clockwise, as the tabletop turns it.
    QRectF world(-map_.table_x / 2, -map_.table_z / 2, map_.table_x, map_.table_z);
    // Widens the view to pieces that lie off the table. Depth is negated because screen y grows
    // downwards: a piece at (40, 30) adds x 39.5 to 40.5 and y -30.5 to -29.5.
    for (const auto& pc : map_.pieces) world |= QRectF(pc.x - 0.5, -pc.y - 0.5, 1, 1);
    const double margin = 30;
    const double legend = 22;
    // The smaller ratio wins, so both directions fit. A 60 × 44 table in an 800 × 600 widget gives
    // 740/60 = 12.3 and 518/44 = 11.8, so 11.8 pixels per unit.
    const double s = std::min((width() - 2 * margin) / std::max(world.width(), 1e-6),
                              (height() - 2 * margin - legend) / std::max(world.height(), 1e-6));
    p.translate(width() / 2.0 - world.center().x() * s, (height() - legend) / 2.0 - world.center().y() * s);
    p.scale(s, s);

    const QRectF table(-map_.table_x / 2, -map_.table_z / 2, map_.table_x, map_.table_z);
    // A pen of width 0 stays one pixel wide whatever the scale.
    p.setPen(QPen(QColor(200, 200, 200), 0));
    p.setBrush(QColor(82, 96, 76));
    p.drawRect(table);
    QPen grid(QColor(255, 255, 255, 40), 0);
    p.setPen(grid);
    for (double x = std::ceil(table.left()); x < table.right(); x += 6) p.drawLine(QPointF(x, table.top()), QPointF(x, table.bottom()));
    for (double z = std::ceil(table.top()); z < table.bottom(); z += 6) p.drawLine(QPointF(table.left(), z), QPointF(table.right(), z));

    for (const auto& pc : map_.pieces) {
        const package::Footprint f = footprint(pc.glb);
        p.save();
        // The painter applies the last call first: the footprint is scaled about the model's
        // origin, then turned, then moved into place. Another order would shift or skew pieces.
        p.translate(pc.x, -pc.y);
        p.rotate(pc.rotation);
        p.scale(pc.scale, pc.scale_z);
        // The model's depth axis points up the screen, as the map's.
        QRectF r(f.min_x, -f.max_z, f.max_x - f.min_x, f.max_z - f.min_z);
        QColor c = terrain_colour(pc.terrain);
        c.setAlpha(200);
        p.setBrush(c);
        p.setPen(QPen(c.darker(160), 0));
        p.drawRect(r);
        p.restore();
    }
    // The legend is laid out in widget pixels, so the map's scale must be gone before it is drawn.
    p.resetTransform();

    // Legend: each terrain type of the map with its count.
    double x = 8;
    const double y = height() - legend + 4;
    p.setFont(font());
    for (const auto& [type, count] : map_.terrains) {
        p.setBrush(terrain_colour(type));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(x, y + 2, 12, 12));
        p.setPen(QColor(230, 230, 230));
        const QString label = QString::fromStdString(type) + " " + QString::number(count);
        p.drawText(QPointF(x + 16, y + 13), label);
        x += 16 + p.fontMetrics().horizontalAdvance(label) + 14;
    }
}

}  // namespace app
