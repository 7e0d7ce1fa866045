/*
 * Encodes a text as UTF-8 bytes into a QR symbol through qrcodegen and draws it as SVG. The SVG
 * has a white background and one black path made of a square for each dark module, shifted by the
 * border.
 */
#include "common/QrCodeGenerator.h"

#include <QDebug>

QrCodeGenerator::QrCodeGenerator(QObject* parent)
    : QObject(parent)
{
}

QString QrCodeGenerator::generateSvgQr(const QString& text, unsigned short border, qrcodegen::QrCode::Ecc ecc)
{
    const QByteArray utf8 = text.toUtf8();
    try {
        // QByteArray::constData is null-terminated, as the C-string argument of encodeText needs.
        return toSvgString(qrcodegen::QrCode::encodeText(utf8.constData(), ecc), border);
    } catch (const qrcodegen::data_too_long& error) {
        // The encoder throws for a text beyond the largest symbol; the caller gets no image, not a crash.
        qCritical().noquote().nospace() << "ERROR: Text too long for a QR code (" << utf8.size()
                                        << " bytes) : " << error.what();
        return QString();
    }
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode& qr, unsigned short border)
{
    const int size = qr.getSize();
    // Example: a version 1 symbol is 21 modules wide; with border 4 the view box is 29 by 29.
    const QString width = QString::number(size + 2 * int(border));

    QString svg;
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    svg += QStringLiteral("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                          "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">");
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 ") + width
        + QLatin1Char(' ') + width + QStringLiteral("\" stroke=\"none\">");
    svg += QStringLiteral("<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>");
    svg += QStringLiteral("<path d=\"");
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr.getModule(x, y))
                continue;
            // Subpaths are joined by spaces. Module (0,0) is the finder corner and is dark in
            // every symbol, so it is always drawn first and needs no leading space.
            if (x != 0 || y != 0)
                svg += QLatin1Char(' ');
            // Each dark module is drawn as a closed one-module square: a move, then right, down
            // and left by 1. Example: module (3,0) with border 4 gives M7,4h1v1h-1z.
            svg += QLatin1Char('M') + QString::number(x + border) + QLatin1Char(',') + QString::number(y + border)
                + QStringLiteral("h1v1h-1z");
        }
    }
    svg += QStringLiteral("\" fill=\"#000000\"/></svg>");
    return svg;
}
