#include "qml/IconImageProvider.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

const QString IconImageProvider::Name = QStringLiteral("icon");

namespace {

// The icons are a few hundred bytes; these bound what a broken or foreign file can cost.
constexpr qint64 MaxFileBytes = 64 * 1024;
constexpr int MaxSide = 2048;

// As Qt's image readers scale: whole pixels, the aspect kept.
QSize fitted(const QSize& natural, const QSize& requested)
{
    QSize target = natural;
    if (requested.width() > 0 && requested.height() > 0)
        target = natural.scaled(requested, Qt::KeepAspectRatio);
    else if (requested.width() > 0)
        target = QSize(requested.width(), natural.height() * requested.width() / natural.width());
    else if (requested.height() > 0)
        target = QSize(natural.width() * requested.height() / natural.height(), requested.height());
    return target.expandedTo(QSize(1, 1));
}

} // namespace

IconImageProvider::IconImageProvider(const QString& folder)
    : QQuickImageProvider(QQuickImageProvider::Image)
    , m_folder(folder)
{
}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    // "<Folder>/<name>.svg", optionally "?color=" and a colour in hex: no other character reaches the file name.
    static const QRegularExpression pattern(QStringLiteral(
        "^([A-Z][A-Za-z]{0,31})/([a-z0-9][a-z0-9-]{0,63}\\.svg)(?:\\?color=([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8}))?$"));
    const QRegularExpressionMatch match = pattern.match(id);
    if (!match.hasMatch()) {
        qWarning("Icon \"%s\": not an icon name", qPrintable(id.left(100)));
        return QImage();
    }
    QFile file(m_folder + QLatin1Char('/') + match.captured(1) + QLatin1Char('/') + match.captured(2));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Icon \"%s\": no such icon", qPrintable(id));
        return QImage();
    }
    const QByteArray svg = file.read(MaxFileBytes + 1);
    if (svg.size() > MaxFileBytes) {
        qWarning("Icon \"%s\": the file is too large", qPrintable(id));
        return QImage();
    }
    QSvgRenderer renderer(svg);
    const QSize natural = renderer.defaultSize();
    if (!renderer.isValid() || natural.isEmpty()) {
        qWarning("Icon \"%s\": not a drawing", qPrintable(id));
        return QImage();
    }
    const QSize target = fitted(natural, requestedSize);
    if (target.width() > MaxSide || target.height() > MaxSide) {
        qWarning("Icon \"%s\": the requested size is too large", qPrintable(id));
        return QImage();
    }

    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    if (match.capturedLength(3)) {
        // Every painted pixel takes the colour, its coverage kept: the tint the images were drawn in black for.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), QColor(QLatin1Char('#') + match.captured(3)));
    }
    painter.end();
    if (size)
        *size = natural;
    return image;
}
