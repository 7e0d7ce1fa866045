// The QR image provider as a page uses it, through an Image whose source is "image://qr/" and the text as
// encodeURIComponent writes it: the image holds the text's symbol at error correction level medium, module for
// module, black on white in squares of whole pixels with a light border, centred in the size asked for. A text too
// long for a symbol gives no image and says so.

#include "LaneView.h"

#include "qml/QrImageProvider.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

#include <qrcodegen.hpp>

#include <memory>

namespace {

// The real provider, keeping the last image it drew for the test to read.
class RecordingProvider : public QrImageProvider
{
public:
    explicit RecordingProvider(QImage* last)
        : m_last(last)
    {
    }
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override
    {
        *m_last = QrImageProvider::requestImage(id, size, requestedSize);
        return *m_last;
    }

private:
    QImage* m_last;
};

} // namespace

class TestQrImageProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LaneView::prepareApplication(); }
    void symbolOfTheText_data();
    void symbolOfTheText();
    void textTooLong_data();
    void textTooLong();

private:
    // An Image of the text's QR code, loaded; null when it did not get so far.
    std::unique_ptr<QObject> load(QQmlEngine& engine, const QString& text, const QSize& sourceSize);
};

std::unique_ptr<QObject> TestQrImageProvider::load(QQmlEngine& engine, const QString& text, const QSize& sourceSize)
{
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick 2.15
Image {
    property string text
    property size requested
    sourceSize: requested
    source: "image://qr/" + encodeURIComponent(text)
    readonly property bool ready: status === Image.Ready
    readonly property bool failed: status === Image.Error
}
)",
        QUrl(QStringLiteral("qrc:/test/QrImage.qml")));
    std::unique_ptr<QObject> image(component.createWithInitialProperties(
        { { QStringLiteral("text"), text }, { QStringLiteral("requested"), sourceSize } }));
    if (!image) {
        qWarning("%s", qPrintable(component.errorString()));
        return nullptr;
    }
    return image;
}

void TestQrImageProvider::symbolOfTheText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("size");

    const QString report = QStringLiteral(
        "LT-0001;2026-12-12 22:00;1.4.2;0.0.13;;;;OK;OK;OK;MISSING;OK;OK;OK;OK;ERROR;OK;;;ERROR;;OK;OK");
    QTest::newRow("the report's values, in the pop-up's square") << report << QSize(200, 200) << QSize(200, 200);
    QTest::newRow("no size asked for: four pixels a module") << report << QSize() << QSize();
    QTest::newRow("a square too small: a pixel a module") << report << QSize(20, 20) << QSize();
    QTest::newRow("a wide space: centred in it") << report << QSize(300, 200) << QSize(300, 200);
    // What a URL holds in its own way reaches the symbol as written.
    QTest::newRow("escapes and delimiters")
        << QStringLiteral("100% %41 %25 a+b c&d=e ?f #g /h\\i 'j\" <k>") << QSize(200, 200) << QSize(200, 200);
    QTest::newRow("greek") << QStringLiteral("Σφάλμα κάρτας;ΟΚ") << QSize(200, 200) << QSize(200, 200);
    QTest::newRow("one character") << QStringLiteral("x") << QSize(200, 200) << QSize(200, 200);
}

void TestQrImageProvider::symbolOfTheText()
{
    QFETCH(QString, text);
    QFETCH(QSize, requested);
    QFETCH(QSize, size);

    QImage drawn;
    QQmlEngine engine;
    engine.addImageProvider(QrImageProvider::Name, new RecordingProvider(&drawn));
    const std::unique_ptr<QObject> image = load(engine, text, requested);
    QVERIFY(image);
    QTRY_VERIFY_WITH_TIMEOUT(image->property("ready").toBool(), 20000);
    QVERIFY(!drawn.isNull());

    const QByteArray utf8 = text.toUtf8();
    const qrcodegen::QrCode symbol = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int modules = symbol.getSize();

    // The dark modules' extent: the finder patterns take three corners, so it is the symbol's.
    QRect dark;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb pixel = drawn.pixel(x, y) & 0xffffff;
            QVERIFY2(pixel == 0 || pixel == 0xffffff, qPrintable(QString("pixel %1,%2 is grey").arg(x).arg(y)));
            if (pixel == 0)
                dark |= QRect(x, y, 1, 1);
        }
    }
    QCOMPARE(dark.width(), dark.height());
    QCOMPARE(dark.width() % modules, 0);
    const int pixels = dark.width() / modules;
    if (size.isValid()) {
        QCOMPARE(drawn.size(), size);
        // As large as the space allows, centred.
        QCOMPARE(pixels, qMin(size.width(), size.height()) / (modules + 2));
        QVERIFY(std::abs(dark.left() - (drawn.width() - dark.right() - 1)) <= 1);
        QVERIFY(std::abs(dark.top() - (drawn.height() - dark.bottom() - 1)) <= 1);
    } else {
        QCOMPARE(drawn.width(), drawn.height());
        QCOMPARE(pixels, requested.isValid() ? 1 : 4);
        QCOMPARE(dark.topLeft(), QPoint(pixels, pixels));
    }
    // The light border of a module at least, all round.
    QVERIFY(dark.left() >= pixels && dark.top() >= pixels);
    QVERIFY(drawn.width() - dark.right() - 1 >= pixels && drawn.height() - dark.bottom() - 1 >= pixels);
    QCOMPARE(image->property("implicitWidth").toInt(), drawn.width());

    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Every pixel of the module's square.
            const bool expected = symbol.getModule(x, y);
            for (int dy = 0; dy < pixels; ++dy) {
                for (int dx = 0; dx < pixels; ++dx) {
                    const bool black
                        = (drawn.pixel(dark.left() + x * pixels + dx, dark.top() + y * pixels + dy) & 0xffffff) == 0;
                    if (black != expected)
                        QFAIL(qPrintable(QString("module %1,%2 is %3").arg(x).arg(y).arg(black ? "dark" : "light")));
                }
            }
        }
    }
}

void TestQrImageProvider::textTooLong_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("warning");

    // More than the largest symbol holds at level medium, but short enough to be tried.
    QTest::newRow("beyond the largest symbol")
        << QString(2400, QLatin1Char('a')) << "the text is too long (2400 bytes)";
    QTest::newRow("beyond what is tried") << QString(5000, QLatin1Char('1')) << "the text is too long (5000 bytes)";
}

void TestQrImageProvider::textTooLong()
{
    QFETCH(QString, text);
    QFETCH(QString, warning);

    QImage drawn(1, 1, QImage::Format_RGB32);
    QQmlEngine engine;
    engine.addImageProvider(QrImageProvider::Name, new RecordingProvider(&drawn));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^QR image: " + QRegularExpression::escape(warning)));
    // The Image says it failed, with its source.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to get image from provider: image://qr/"));
    const std::unique_ptr<QObject> image = load(engine, text, QSize(200, 200));
    QVERIFY(image);
    QTRY_VERIFY_WITH_TIMEOUT(image->property("failed").toBool(), 20000);
    QVERIFY(drawn.isNull());
}

QTEST_MAIN(TestQrImageProvider)
#include "tst_qrimageprovider.moc"
