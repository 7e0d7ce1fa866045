#pragma once

// The interface's icons, drawn in their colours on the CPU: "image://icon/<folder>/<name>.svg" shows an image of the
// resource tree's "qml/images" folder as drawn, and "...?color=rrggbb" (or "aarrggbb") draws every painted pixel in
// that colour, as a tint would. A tinted icon is one image drawn once, not an image plus a shader effect (a texture,
// a render target and a compiled shader each), which the software scene graph leaves out altogether. Qt's SVG module
// draws the files.
//
// The engine owns the provider once it is added: engine.addImageProvider(IconImageProvider::Name, new
// IconImageProvider). Nothing of an id names a file by itself: the folder and the name are checked against a closed
// pattern and looked up under the images folder only.

#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQuick/QQuickImageProvider>

class IconImageProvider : public QQuickImageProvider
{
public:
    static const QString Name; // "icon"

    explicit IconImageProvider(const QString& folder = QStringLiteral(":/qml/images"));

    // The drawing at the requested size (its own size when empty, else fitted inside it with its aspect kept), with
    // its own size in *size. A null image (the Image shows its Error status, with the reason in a warning) for an id
    // that does not match, a file that is missing, too large or not an SVG.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    QString m_folder;
};
