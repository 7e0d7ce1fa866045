/*
 * Tests the SVG text that QrCodeGenerator produces for a QR symbol. One symbol is compared in
 * full, other symbols are checked only for their viewBox and first square, and generated symbols
 * are drawn to PNG and read back with zbarimg to confirm the text survives. Capacity rows check
 * that text past what the largest symbol holds gives an empty string plus a critical log line. The
 * decode helper needs zbarimg on the PATH, and initTestCase checks for it before any row runs.
 */
#include "common/QrCodeGenerator.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>

using Ecc = qrcodegen::QrCode::Ecc;
// Registering the Ecc enum lets QTest data rows carry an error-correction level as a column and
// QFETCH read it back.
Q_DECLARE_METATYPE(Ecc)

namespace {

// "LANE-07" at the low error-correction level with a border of 4: a 21-module symbol, one line per row.
// clang-format off
const char* const kLaneSvg =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 29 29\" stroke=\"none\">"
    "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"
    "<path d=\""
    "M4,4h1v1h-1z M5,4h1v1h-1z M6,4h1v1h-1z M7,4h1v1h-1z M8,4h1v1h-1z M9,4h1v1h-1z M10,4h1v1h-1z M12,4h1v1h-1z M14,4h1v1h-1z M15,4h1v1h-1z M18,4h1v1h-1z M19,4h1v1h-1z M20,4h1v1h-1z M21,4h1v1h-1z M22,4h1v1h-1z M23,4h1v1h-1z M24,4h1v1h-1z"
    " M4,5h1v1h-1z M10,5h1v1h-1z M12,5h1v1h-1z M13,5h1v1h-1z M15,5h1v1h-1z M16,5h1v1h-1z M18,5h1v1h-1z M24,5h1v1h-1z"
    " M4,6h1v1h-1z M6,6h1v1h-1z M7,6h1v1h-1z M8,6h1v1h-1z M10,6h1v1h-1z M13,6h1v1h-1z M14,6h1v1h-1z M16,6h1v1h-1z M18,6h1v1h-1z M20,6h1v1h-1z M21,6h1v1h-1z M22,6h1v1h-1z M24,6h1v1h-1z"
    " M4,7h1v1h-1z M6,7h1v1h-1z M7,7h1v1h-1z M8,7h1v1h-1z M10,7h1v1h-1z M12,7h1v1h-1z M15,7h1v1h-1z M16,7h1v1h-1z M18,7h1v1h-1z M20,7h1v1h-1z M21,7h1v1h-1z M22,7h1v1h-1z M24,7h1v1h-1z"
    " M4,8h1v1h-1z M6,8h1v1h-1z M7,8h1v1h-1z M8,8h1v1h-1z M10,8h1v1h-1z M12,8h1v1h-1z M13,8h1v1h-1z M14,8h1v1h-1z M18,8h1v1h-1z M20,8h1v1h-1z M21,8h1v1h-1z M22,8h1v1h-1z M24,8h1v1h-1z"
    " M4,9h1v1h-1z M10,9h1v1h-1z M12,9h1v1h-1z M14,9h1v1h-1z M18,9h1v1h-1z M24,9h1v1h-1z"
    " M4,10h1v1h-1z M5,10h1v1h-1z M6,10h1v1h-1z M7,10h1v1h-1z M8,10h1v1h-1z M9,10h1v1h-1z M10,10h1v1h-1z M12,10h1v1h-1z M14,10h1v1h-1z M16,10h1v1h-1z M18,10h1v1h-1z M19,10h1v1h-1z M20,10h1v1h-1z M21,10h1v1h-1z M22,10h1v1h-1z M23,10h1v1h-1z M24,10h1v1h-1z"
    " M15,11h1v1h-1z M16,11h1v1h-1z"
    " M7,12h1v1h-1z M10,12h1v1h-1z M13,12h1v1h-1z M14,12h1v1h-1z M16,12h1v1h-1z M19,12h1v1h-1z M20,12h1v1h-1z M21,12h1v1h-1z M23,12h1v1h-1z M24,12h1v1h-1z"
    " M4,13h1v1h-1z M8,13h1v1h-1z M9,13h1v1h-1z M14,13h1v1h-1z M15,13h1v1h-1z M21,13h1v1h-1z M22,13h1v1h-1z M24,13h1v1h-1z"
    " M4,14h1v1h-1z M5,14h1v1h-1z M6,14h1v1h-1z M10,14h1v1h-1z M11,14h1v1h-1z M18,14h1v1h-1z M22,14h1v1h-1z M23,14h1v1h-1z"
    " M5,15h1v1h-1z M8,15h1v1h-1z M9,15h1v1h-1z M11,15h1v1h-1z M12,15h1v1h-1z M13,15h1v1h-1z M15,15h1v1h-1z M16,15h1v1h-1z M17,15h1v1h-1z M18,15h1v1h-1z"
    " M4,16h1v1h-1z M5,16h1v1h-1z M7,16h1v1h-1z M10,16h1v1h-1z M13,16h1v1h-1z M14,16h1v1h-1z M15,16h1v1h-1z M17,16h1v1h-1z M20,16h1v1h-1z M21,16h1v1h-1z"
    " M12,17h1v1h-1z M13,17h1v1h-1z M14,17h1v1h-1z M15,17h1v1h-1z M17,17h1v1h-1z M18,17h1v1h-1z M19,17h1v1h-1z M20,17h1v1h-1z M21,17h1v1h-1z M23,17h1v1h-1z M24,17h1v1h-1z"
    " M4,18h1v1h-1z M5,18h1v1h-1z M6,18h1v1h-1z M7,18h1v1h-1z M8,18h1v1h-1z M9,18h1v1h-1z M10,18h1v1h-1z M14,18h1v1h-1z M15,18h1v1h-1z M18,18h1v1h-1z M19,18h1v1h-1z M24,18h1v1h-1z"
    " M4,19h1v1h-1z M10,19h1v1h-1z M15,19h1v1h-1z M16,19h1v1h-1z M17,19h1v1h-1z M19,19h1v1h-1z M20,19h1v1h-1z M22,19h1v1h-1z M24,19h1v1h-1z"
    " M4,20h1v1h-1z M6,20h1v1h-1z M7,20h1v1h-1z M8,20h1v1h-1z M10,20h1v1h-1z M13,20h1v1h-1z M14,20h1v1h-1z M16,20h1v1h-1z M19,20h1v1h-1z M20,20h1v1h-1z M22,20h1v1h-1z M23,20h1v1h-1z M24,20h1v1h-1z"
    " M4,21h1v1h-1z M6,21h1v1h-1z M7,21h1v1h-1z M8,21h1v1h-1z M10,21h1v1h-1z M12,21h1v1h-1z M13,21h1v1h-1z M16,21h1v1h-1z M19,21h1v1h-1z M21,21h1v1h-1z M22,21h1v1h-1z M23,21h1v1h-1z M24,21h1v1h-1z"
    " M4,22h1v1h-1z M6,22h1v1h-1z M7,22h1v1h-1z M8,22h1v1h-1z M10,22h1v1h-1z M13,22h1v1h-1z M14,22h1v1h-1z M15,22h1v1h-1z M16,22h1v1h-1z M17,22h1v1h-1z M20,22h1v1h-1z M21,22h1v1h-1z M22,22h1v1h-1z M24,22h1v1h-1z"
    " M4,23h1v1h-1z M10,23h1v1h-1z M17,23h1v1h-1z M18,23h1v1h-1z M24,23h1v1h-1z"
    " M4,24h1v1h-1z M5,24h1v1h-1z M6,24h1v1h-1z M7,24h1v1h-1z M8,24h1v1h-1z M9,24h1v1h-1z M10,24h1v1h-1z M14,24h1v1h-1z M17,24h1v1h-1z M18,24h1v1h-1z M19,24h1v1h-1z M20,24h1v1h-1z M21,24h1v1h-1z M22,24h1v1h-1z"
    "\" fill=\"#000000\"/></svg>";
// clang-format on

const QString kTooLong = QStringLiteral("ERROR: Text too long for a QR code");

// Renders the SVG text to a PNG (with a quiet zone of its own around it, so that even a symbol drawn
// without a border can be read) and returns what zbarimg decodes from it.
QString decode(const QString& svg, const QString& dir)
{
    // The renderer parses the SVG text itself, so malformed markup shows up as a marker string
    // instead of as an empty image.
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid())
        return QStringLiteral("<invalid SVG>");
    // The viewBox width counts modules including the border. For the "LANE-07" symbol it is 29, so
    // the image is 29*6 + 2*24 = 222 pixels square.
    const int modules = renderer.viewBox().width();
    const int scale = 6;
    // The margin is four modules wide at this scale. It adds a quiet zone even when the SVG has a
    // border of 0, so borderless symbols can still be read.
    const int margin = 4 * scale;
    QImage image(modules * scale + 2 * margin, modules * scale + 2 * margin, QImage::Format_RGB32);
    // The image starts white, so the margin and any unpainted area read as light modules.
    image.fill(Qt::white);
    {
        // The painter lives in its own block so that painting has ended before the image is saved.
        QPainter painter(&image);
        renderer.render(&painter, QRectF(margin, margin, modules * scale, modules * scale));
    }
    const QString png = dir + QStringLiteral("/qr.png");
    if (!image.save(png))
        return QStringLiteral("<PNG not written>");

    QProcess zbar;
    // The tool is started with the PNG path as its last argument, and its standard output is read
    // as UTF-8 below.
    zbar.start(
        QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), png });
    // A timeout, crash or non-zero exit becomes a marker string that includes the tool's stderr.
    // It cannot equal the test text, so QCOMPARE fails and shows why.
    if (!zbar.waitForFinished(60000) || zbar.exitStatus() != QProcess::NormalExit || zbar.exitCode() != 0)
        return QStringLiteral("<not decoded: ") + QString::fromLocal8Bit(zbar.readAllStandardError()) + '>';
    return QString::fromUtf8(zbar.readAllStandardOutput());
}

} // namespace

class TestQrCodeGenerator : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all rows, so a missing decoder is reported as one clear failure rather than
    // a failed decode in every row.
    void initTestCase();
    void exactSvgText();
    void viewBoxAndFirstSquare_data();
    void viewBoxAndFirstSquare();
    void decodesToOriginalText_data();
    void decodesToOriginalText();
    void symbolCapacity_data();
    void symbolCapacity();
};

void TestQrCodeGenerator::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbarimg (zbar-tools) is missing");
}

void TestQrCodeGenerator::exactSvgText()
{
    QrCodeGenerator generator;
    // Border 4 at the low level gives 21 + 2*4 = 29 units in the viewBox, which the fixed constant
    // must match byte for byte.
    const QString svg = generator.generateSvgQr(QStringLiteral("LANE-07"), 4, Ecc::LOW);
    QCOMPARE(svg, QString::fromLatin1(kLaneSvg));
    // The same symbol drawn directly gives the same text.
    QCOMPARE(generator.toSvgString(qrcodegen::QrCode::encodeText("LANE-07", Ecc::LOW), 4), svg);
}

// Each row gives the expected viewBox and the start of the path. The first dark square always sits
// at (border, border) because a finder pattern fills the symbol's top-left corner. For example, a
// border of 1000 gives 21 + 2000 = 2021 units and a first square at 1000,1000.
void TestQrCodeGenerator::viewBoxAndFirstSquare_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("border");
    QTest::addColumn<Ecc>("ecc");
    QTest::addColumn<QString>("viewBox");
    QTest::addColumn<QString>("pathStart");
    QTest::newRow("21 modules, border 4") << "LANE-07" << 4 << Ecc::LOW << "0 0 29 29"
                                          << "M4,4h1v1h-1z M5,4h1v1h-1z";
    QTest::newRow("border 0") << "LANE-07" << 0 << Ecc::LOW << "0 0 21 21"
                              << "M0,0h1v1h-1z M1,0h1v1h-1z";
    QTest::newRow("border 1") << "LANE-07" << 1 << Ecc::MEDIUM << "0 0 23 23"
                              << "M1,1h1v1h-1z M2,1h1v1h-1z";
    QTest::newRow("wide border") << "LANE-07" << 1000 << Ecc::LOW << "0 0 2021 2021"
                                 << "M1000,1000h1v1h-1z M1001,1000h1v1h-1z";
    // An empty text still yields the smallest symbol of 21 modules, so the viewBox is 29 with
    // border 4.
    QTest::newRow("empty text") << "" << 4 << Ecc::HIGH << "0 0 29 29"
                                << "M4,4h1v1h-1z";
    // 100 bytes need a larger symbol than 21 modules at the high level.
    QTest::newRow("larger symbol") << QString(100, 'x') << 2 << Ecc::HIGH << "0 0 61 61"
                                   << "M2,2h1v1h-1z";
}

// Only the framing of the SVG is checked here; the module layout is left to the decode test.
void TestQrCodeGenerator::viewBoxAndFirstSquare()
{
    QFETCH(QString, text);
    QFETCH(int, border);
    QFETCH(Ecc, ecc);
    QFETCH(QString, viewBox);
    QFETCH(QString, pathStart);

    // The data column is an int, while the generator takes the border as unsigned short, hence the
    // cast.
    const QString svg = QrCodeGenerator().generateSvgQr(text, static_cast<unsigned short>(border), ecc);
    QVERIFY(svg.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE svg ")));
    QVERIFY(svg.contains(QStringLiteral(" viewBox=\"") + viewBox + QStringLiteral("\" stroke=\"none\">")));
    QVERIFY2(svg.contains(QStringLiteral("fill=\"#FFFFFF\"/><path d=\"") + pathStart), qPrintable(svg.left(400)));
    QVERIFY(svg.endsWith(QStringLiteral("h1v1h-1z\" fill=\"#000000\"/></svg>")));
    // The whole document must be one line with single spaces between path squares.
    QVERIFY(!svg.contains('\n'));
    QVERIFY(!svg.contains('\r'));
    QVERIFY(!svg.contains(QStringLiteral("  ")));
}

// The rows cover alphanumeric, numeric and byte text, non-Latin UTF-8, every error-correction
// level, a zero border and a symbol larger than the smallest size.
void TestQrCodeGenerator::decodesToOriginalText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("border");
    QTest::addColumn<Ecc>("ecc");
    QTest::newRow("alphanumeric") << "LANE-07" << 4 << Ecc::LOW;
    QTest::newRow("digits") << "0123456789012345" << 4 << Ecc::MEDIUM;
    QTest::newRow("terminal address") << "https://gate.example/lane/7?id=CVM-0042&t=1" << 2 << Ecc::QUARTILE;
    QTest::newRow("greek") << QString::fromUtf8("Λωρίδα 7 — έξοδος") << 4 << Ecc::HIGH;
    QTest::newRow("without border") << "SERIAL 12345" << 0 << Ecc::LOW;
    // 800 bytes force a far larger symbol, which checks the scaling in decode at a bigger module
    // count.
    QTest::newRow("larger symbol") << QString(800, 'x') << 4 << Ecc::LOW;
}

void TestQrCodeGenerator::decodesToOriginalText()
{
    QFETCH(QString, text);
    QFETCH(int, border);
    QFETCH(Ecc, ecc);
    // Each row gets its own directory, which is removed with the PNG when the row ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QString svg = QrCodeGenerator().generateSvgQr(text, static_cast<unsigned short>(border), ecc);
    QVERIFY(!svg.isEmpty());
    QString decoded = decode(svg, dir.path());
    // A single trailing line break from the decoder's output is dropped before the exact
    // comparison.
    if (decoded.endsWith('\n'))
        decoded.chop(1);
    QCOMPARE(decoded, text);
}

// An empty viewBox marks a row where generation must fail. The bytes column is the UTF-8 length
// that the error message is expected to report.
void TestQrCodeGenerator::symbolCapacity_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Ecc>("ecc");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("viewBox");
    // The largest symbol (177 modules) holds 2953 bytes at the low level, 1273 at the high one.
    QTest::newRow("bytes, largest at low") << QString(2953, 'x') << Ecc::LOW << 2953 << "0 0 185 185";
    // One byte past the low-level limit of 2953 makes generation fail.
    QTest::newRow("bytes, one over at low") << QString(2954, 'x') << Ecc::LOW << 2954 << "";
    QTest::newRow("bytes, largest at high") << QString(1273, 'x') << Ecc::HIGH << 1273 << "0 0 185 185";
    QTest::newRow("bytes, one over at high") << QString(1274, 'x') << Ecc::HIGH << 1274 << "";
    // Upper-case letters use the denser alphanumeric mode, so 4296 characters still fit at the low
    // level.
    QTest::newRow("alphanumeric, largest") << QString(4296, 'A') << Ecc::LOW << 4296 << "0 0 185 185";
    QTest::newRow("alphanumeric, one over") << QString(4297, 'A') << Ecc::LOW << 4297 << "";
    // 20000 digits are past any symbol's numeric capacity.
    QTest::newRow("digits, far over") << QString(20000, '7') << Ecc::LOW << 20000 << "";
    // The limit is in UTF-8 bytes: 1477 two-byte letters are 2954 bytes.
    QTest::newRow("two-byte letters, fit") << QString(1476, QChar(0x3bb)) << Ecc::LOW << 2952 << "0 0 185 185";
    // Here the bytes column (2954) differs from the text length (1477), so the logged count must
    // be in bytes, not characters.
    QTest::newRow("two-byte letters, over") << QString(1477, QChar(0x3bb)) << Ecc::LOW << 2954 << "";
}

void TestQrCodeGenerator::symbolCapacity()
{
    QFETCH(QString, text);
    QFETCH(Ecc, ecc);
    QFETCH(int, bytes);
    QFETCH(QString, viewBox);

    // The expected message must be registered before the call that logs it. The pattern demands
    // the byte count in parentheses followed by " : " and some further detail.
    if (viewBox.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg,
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(kTooLong) + QStringLiteral(" \\(")
                + QString::number(bytes) + QStringLiteral(" bytes\\) : .+")));
    // Border 4 added to the 177 modules of the largest symbol gives the 185 units expected in the
    // fitting rows.
    const QString svg = QrCodeGenerator().generateSvgQr(text, 4, ecc);
    if (viewBox.isEmpty())
        QVERIFY(svg.isEmpty());
    else
        QVERIFY(svg.contains(QStringLiteral(" viewBox=\"") + viewBox + '"'));
}

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestQrCodeGenerator)
#include "tst_qrcodegenerator.moc"
