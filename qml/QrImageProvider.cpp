#include "qml/QrImageProvider.h"

#include <QtCore/QUrl>
#include <QtGui/QPainter>

#include <qrcodegen.hpp>

#include <memory>

const QString QrImageProvider::Name = QStringLiteral("qr");

namespace {

constexpr int Border = 1; // modules
constexpr int DefaultModulePixels = 4;

} // namespace

QrImageProvider::QrImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    // The engine hands the id over partly decoded (the characters a URL's path may hold as they are): what it left
    // encoded, "%25" for a "%" among them, is decoded here once.
    const QByteArray text = QUrl::fromPercentEncoding(id.toUtf8()).toUtf8();
    if (text.size() > MaxTextBytes) {
        qWarning("QR image: the text is too long (%d bytes)", int(text.size()));
        return QImage();
    }
    std::unique_ptr<qrcodegen::QrCode> symbol;
    try {
        symbol = std::make_unique<qrcodegen::QrCode>(
            qrcodegen::QrCode::encodeText(text.constData(), qrcodegen::QrCode::Ecc::MEDIUM));
    } catch (const qrcodegen::data_too_long& error) {
        qWarning("QR image: the text is too long (%d bytes): %s", int(text.size()), error.what());
        return QImage();
    }

    const int modules = symbol->getSize() + 2 * Border;
    const int side = qMin(requestedSize.width() > 0 ? requestedSize.width() : requestedSize.height(),
        requestedSize.height() > 0 ? requestedSize.height() : requestedSize.width());
    const int pixels = side > 0 ? qMax(1, side / modules) : DefaultModulePixels;
    // The size asked for when the symbol fits in it, centred on white; else the symbol at one pixel a module.
    const QSize imageSize
        = requestedSize.isValid() && modules * pixels <= qMin(requestedSize.width(), requestedSize.height())
        ? requestedSize
        : QSize(modules * pixels, modules * pixels);
    QImage image(imageSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QPoint origin((imageSize.width() - modules * pixels) / 2 + Border * pixels,
        (imageSize.height() - modules * pixels) / 2 + Border * pixels);
    QPainter painter(&image);
    for (int y = 0; y < symbol->getSize(); ++y) {
        for (int x = 0; x < symbol->getSize(); ++x) {
            if (symbol->getModule(x, y))
                painter.fillRect(origin.x() + x * pixels, origin.y() + y * pixels, pixels, pixels, Qt::black);
        }
    }
    painter.end();
    if (size)
        *size = imageSize;
    return image;
}
