#include "app/image_label.h"

#include <QPixmap>

namespace app {

void ImageLabel::set_image(QImage image)
{
    full_ = std::move(image);
    rescale();
}

void ImageLabel::resizeEvent(QResizeEvent* e)
{
    QLabel::resizeEvent(e);
    rescale();
}

void ImageLabel::rescale()
{
    if (full_.isNull()) clear();
    // Fast scaling: the image was already decoded at about the display's size.
    else setPixmap(QPixmap::fromImage(full_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

}  // namespace app
