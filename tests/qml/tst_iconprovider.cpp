// The icon provider: every icon of the interface drawn as Qt's SVG module draws it, in the colour and at the size
// asked for; an id that does not name an icon of the images folder, or a drawing it cannot read, fails with a
// warning and a null image, and reads no other file.

#include "qml/IconImageProvider.h"
#include "qml/QmlResources.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>
#include <QtTest/QtTest>

class TestIconProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void drawnAsQtDrawsIt_data();
    void drawnAsQtDrawsIt();
    void colourAndSize_data();
    void colourAndSize();
    void idsOutsideTheIconsAreRefused_data();
    void idsOutsideTheIconsAreRefused();
    void drawingsItCannotReadFail_data();
    void drawingsItCannotReadFail();
};

void TestIconProvider::initTestCase()
{
    initQmlResources();
}

static QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestIconProvider::drawnAsQtDrawsIt_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("side");
    for (const QString& folder : { QStringLiteral("Icons"), QStringLiteral("Flags") }) {
        const QDir dir(":/qml/images/" + folder);
        const QStringList names = dir.entryList({ "*.svg" }, QDir::Files, QDir::Name);
        QVERIFY(!names.isEmpty());
        for (const QString& name : names) {
            // The drawing's own size, a small one (the event log's clock) and a large one (the result pages).
            for (int side : { 0, 16, 150 })
                QTest::addRow("%s/%s@%d", qPrintable(folder), qPrintable(name), side) << dir.filePath(name) << side;
        }
    }
}

// The same coverage and colours, pixel for pixel, up to the rounding of anti-aliased edges: a wrong arc, cap, join
// or dash moves whole strokes and fails by far.
void TestIconProvider::drawnAsQtDrawsIt()
{
    QFETCH(QString, path);
    QFETCH(int, side);
    const QByteArray svg = readFile(path);
    QVERIFY(!svg.isEmpty());

    QString error;
    QSize natural;
    const QImage mine = IconImageProvider::render(svg, QSize(side, side), QColor(), &error, &natural);
    QVERIFY2(!mine.isNull(), qPrintable(error));

    QSvgRenderer renderer(svg);
    QVERIFY(renderer.isValid());
    QCOMPARE(natural, renderer.defaultSize());
    const QSize expected = side > 0 ? natural.scaled(side, side, Qt::KeepAspectRatio) : natural;
    QCOMPARE(mine.size(), expected);
    QImage theirs(expected, QImage::Format_ARGB32_Premultiplied);
    theirs.fill(Qt::transparent);
    QPainter painter(&theirs);
    renderer.render(&painter);
    painter.end();

    qint64 difference = 0;
    int farOff = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = mine.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            const int worst = std::max({ std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
            difference += worst;
            if (worst > 96)
                ++farOff;
        }
    }
    const int pixels = expected.width() * expected.height();
    QVERIFY2(difference <= qint64(pixels) * 255 / 100,
        qPrintable(QString("mean difference %1 of 255").arg(double(difference) / pixels)));
    QVERIFY2(farOff <= pixels / 100, qPrintable(QString("%1 of %2 pixels far off").arg(farOff).arg(pixels)));
}

void TestIconProvider::colourAndSize_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("natural");
    QTest::addColumn<QColor>("tint");

    QTest::newRow("success icon") << "Icons/valid.svg?color=41b987" << QSize(130, 130) << QSize(130, 130)
                                  << QSize(48, 48) << QColor("#41b987");
    QTest::newRow("busy indicator") << "Icons/busy.svg?color=009FDF" << QSize(96, 96) << QSize(96, 96) << QSize(48, 48)
                                    << QColor("#009FDF");
    QTest::newRow("half-transparent tint")
        << "Icons/clock.svg?color=804c576b" << QSize(16, 16) << QSize(16, 16) << QSize(48, 48) << QColor("#804c576b");
    QTest::newRow("width alone") << "Icons/lock.svg?color=e7e7e7" << QSize(40, 0) << QSize(40, 40) << QSize(48, 48)
                                 << QColor("#e7e7e7");
    QTest::newRow("flag fitted, own colours")
        << "Flags/uk.svg" << QSize(40, 40) << QSize(40, 20) << QSize(60, 30) << QColor();
    QTest::newRow("logo at its own size")
        << "Icons/tevu-logo-top-gr.svg" << QSize() << QSize(266, 74) << QSize(266, 74) << QColor();
}

void TestIconProvider::colourAndSize()
{
    QFETCH(QString, id);
    QFETCH(QSize, requested);
    QFETCH(QSize, size);
    QFETCH(QSize, natural);
    QFETCH(QColor, tint);

    IconImageProvider provider;
    QSize reported;
    const QImage image = provider.requestImage(id, &reported, requested);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), size);
    QCOMPARE(reported, natural);

    // The coverage of the drawing in its own colours, to which the tint must keep.
    QString error;
    const QString file = ":/qml/images/" + id.section('?', 0, 0);
    const QImage own = IconImageProvider::render(readFile(file), requested, QColor(), &error);
    QCOMPARE(own.size(), size);
    int opaque = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (!tint.isValid()) {
                QCOMPARE(pixel, own.pixelColor(x, y));
                continue;
            }
            const int coverage = qAlpha(own.pixel(x, y));
            QVERIFY2(std::abs(pixel.alpha() - coverage * tint.alpha() / 255) <= 1,
                qPrintable(QString("alpha at %1,%2").arg(x).arg(y)));
            if (coverage == 255) {
                ++opaque;
                // A tint that is not opaque is kept premultiplied: its channels round.
                QVERIFY2(std::abs(pixel.red() - tint.red()) <= 2 && std::abs(pixel.green() - tint.green()) <= 2
                        && std::abs(pixel.blue() - tint.blue()) <= 2,
                    qPrintable(QString("colour at %1,%2: %3").arg(x).arg(y).arg(pixel.name(QColor::HexArgb))));
            }
        }
    }
    if (tint.isValid())
        QVERIFY2(opaque > 0, "no fully covered pixel");
}

void TestIconProvider::idsOutsideTheIconsAreRefused_data()
{
    QTest::addColumn<QString>("id");

    QTest::newRow("no such icon") << "Icons/nothing.svg";
    QTest::newRow("parent folder") << "../secret.svg";
    QTest::newRow("parent through a folder") << "Icons/../secret.svg";
    QTest::newRow("encoded parent") << "Icons/%2e%2e/secret.svg";
    QTest::newRow("absolute path") << "/tmp/secret.svg";
    QTest::newRow("no folder") << "secret.svg";
    QTest::newRow("two folders") << "Icons/Flags/ok.svg";
    QTest::newRow("resource path") << ":/qml/images/Icons/ok.svg";
    QTest::newRow("not a drawing") << "Icons/ok.qml";
    QTest::newRow("colour by name") << "Icons/ok.svg?color=red";
    QTest::newRow("more than a colour") << "Icons/ok.svg?color=41b987&file=secret.svg";
    QTest::newRow("long name") << "Icons/" + QString(200, 'a') + ".svg";
    QTest::newRow("empty") << "";
}

void TestIconProvider::idsOutsideTheIconsAreRefused()
{
    QFETCH(QString, id);
    // A folder of its own, with a drawing it may show and one beside the folder that no id may reach.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray svg = readFile(":/qml/images/Icons/valid.svg");
    QVERIFY(QDir(dir.path()).mkpath("images/Icons"));
    for (const char* path : { "images/Icons/ok.svg", "secret.svg", "images/secret.svg", "images/Icons/ok.qml" }) {
        QFile file(dir.filePath(QString::fromLatin1(path)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(svg);
    }
    IconImageProvider provider(dir.filePath("images"));
    QSize size;
    QVERIFY(!provider.requestImage("Icons/ok.svg?color=41b987", &size, QSize(20, 20)).isNull());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Icon \".*\": (not an icon name|no such icon)$"));
    size = QSize(-1, -1);
    QVERIFY(provider.requestImage(id, &size, QSize(20, 20)).isNull());
    QCOMPARE(size, QSize(-1, -1));
}

void TestIconProvider::drawingsItCannotReadFail_data()
{
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("reason");

    const QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\">";
    QTest::newRow("empty") << QByteArray() << QSize(20, 20) << "empty";
    QTest::newRow("not an svg") << QByteArray("<html><body/></html>") << QSize(20, 20) << "not an SVG";
    QTest::newRow("not well-formed") << head + "<path d=\"M0,0 L1,1\">" << QSize(20, 20) << "well-formed";
    QTest::newRow("text") << head + "<text>A</text></svg>" << QSize(20, 20) << "element text";
    QTest::newRow("transform") << head + "<rect width=\"4\" height=\"4\" transform=\"rotate(4)\"/></svg>"
                               << QSize(20, 20) << "attribute transform";
    QTest::newRow("path without a command")
        << head + "<path d=\"0,0 L4,4\"/></svg>" << QSize(20, 20) << "does not start with a command";
    QTest::newRow("path short of numbers")
        << head + "<path d=\"M0,0 L4\"/></svg>" << QSize(20, 20) << "malformed after command L";
    QTest::newRow("arc with a bad flag") << head + "<path d=\"M0,0 A4,4 0 2 1 8,8\"/></svg>" << QSize(20, 20)
                                         << "malformed after command A";
    QTest::newRow("smooth curve") << head + "<path d=\"M0,0 S4,4 8,8\"/></svg>" << QSize(20, 20) << "command S";
    QTest::newRow("bad colour") << head + "<rect width=\"4\" height=\"4\" fill=\"notacolour\"/></svg>" << QSize(20, 20)
                                << "attribute fill";
    QTest::newRow("negative width") << head + "<rect width=\"-4\" height=\"4\"/></svg>" << QSize(20, 20)
                                    << "rect is malformed";
    QTest::newRow("no size") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") << QSize(20, 20) << "no size";
    QTest::newRow("too large a size") << head + "</svg>" << QSize(5000, 5000) << "too large";
    QByteArray deep = head;
    for (int i = 0; i < 20; ++i)
        deep += "<g>";
    QTest::newRow("too deep") << deep << QSize(20, 20) << "too large";
}

void TestIconProvider::drawingsItCannotReadFail()
{
    QFETCH(QByteArray, svg);
    QFETCH(QSize, size);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(IconImageProvider::render(svg, size, QColor("#41b987"), &error).isNull());
    QVERIFY2(error.contains(reason), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestIconProvider)
#include "tst_iconprovider.moc"
