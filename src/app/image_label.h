// An image shown as large as its room allows, kept in proportion.
#pragma once

#include <QImage>
#include <QLabel>

namespace app {

class ImageLabel : public QLabel {
public:
    using QLabel::QLabel;
    void set_image(QImage image);
    QImage full() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void rescale();
    QImage full_;
};

}  // namespace app
