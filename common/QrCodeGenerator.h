#pragma once

#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

// Draws a text as a QR code in SVG text, for the diagnostics page. The encoding itself is the
// qrcodegen library's; this class feeds it the text and draws its symbol.
class QrCodeGenerator : public QObject
{
    Q_OBJECT

public:
    explicit QrCodeGenerator(QObject* parent = nullptr);

    // The SVG text of the text's QR code with a light border of the given number of modules; empty,
    // with an error logged, when the text does not fit in a QR code at that error-correction level.
    QString generateSvgQr(const QString& text, unsigned short border, qrcodegen::QrCode::Ecc ecc);

    // One line of SVG whose view box is measured in modules, so the image scales to any size.
    QString toSvgString(const qrcodegen::QrCode& qr, unsigned short border);
};
