#pragma once

// The QR code of a text as an image of its modules: "image://qr/<text, percent-encoded>" (as JavaScript's
// encodeURIComponent writes it) shows the text's symbol, black on white with a light border of one module, at error
// correction level medium: the diagnostics report's QR. The symbol comes from the qrcodegen library; each module is
// a square of whole pixels, the symbol centred in the size asked for.
//
// The engine owns the provider once it is added: engine.addImageProvider(QrImageProvider::Name, new QrImageProvider).

#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQuick/QQuickImageProvider>

class QrImageProvider : public QQuickImageProvider
{
public:
    static const QString Name; // "qr"
    // The longest text encoded, in UTF-8 bytes: more than a symbol at level medium holds.
    static constexpr int MaxTextBytes = 4096;

    QrImageProvider();

    // The symbol of the id's text, in *size the image's size. A null image, with the reason in a warning, for a text
    // too long for a QR code.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
