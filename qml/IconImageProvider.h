#pragma once

// The interface's icons, drawn in their colours on the CPU: "image://icon/<folder>/<name>.svg" shows an image of the
// resource tree's "qml/images" folder as drawn, and "...?color=rrggbb" (or "aarrggbb") draws every painted pixel in
// that colour, as a tint would. Without it each tinted icon was an image plus a shader effect (a texture, a render
// target and a compiled shader each), and the SVGs were read by Qt's SVG module, which brings Qt Widgets into the
// process. The icons are small drawings of our own: this reads the few SVG elements they use (see render()).
//
// The engine owns the provider once it is added: engine.addImageProvider(IconImageProvider::Name, new
// IconImageProvider). Nothing of an id names a file by itself: the folder and the name are checked against a closed
// pattern and looked up under the images folder only.

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtQuick/QQuickImageProvider>

class IconImageProvider : public QQuickImageProvider
{
public:
    static const QString Name; // "icon"

    explicit IconImageProvider(const QString& folder = QStringLiteral(":/qml/images"));

    // A null image (the Image shows its Error status, with the reason in a warning) for an id that does not
    // match, a file that is missing or a drawing this cannot read.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // Draws an SVG of the subset the icons use (svg with viewBox, g, rect, circle, ellipse, line, polyline,
    // polygon and path, with fill, stroke and their widths, caps, joins and dashes) at `size` (the drawing's own
    // size when empty, else fitted inside it with its aspect kept), tinted with `tint` when it is valid. A null
    // image, with the reason in *error, for anything else.
    static QImage render(
        const QByteArray& svg, const QSize& size, const QColor& tint, QString* error, QSize* naturalSize = nullptr);

private:
    QString m_folder;
};
