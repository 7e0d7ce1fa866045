// The icon provider: every icon of the interface drawn in the colour and at the size asked for; an id that does not
// name an icon of the images folder, or a file that is no drawing, fails with a warning and a null image, and reads
// no other file.

#include "qml/IconImageProvider.h"
#include "qml/QmlResources.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class TestIconProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void everyIconDrawnTinted_data();
    void everyIconDrawnTinted();
    void colourAndSize_data();
    void colourAndSize();
    void idsOutsideTheIconsAreRefused_data();
    void idsOutsideTheIconsAreRefused();
    void filesThatAreNoDrawingFail_data();
    void filesThatAreNoDrawingFail();
};

// Runs once before any data function. The data functions list and read files under :/qml/images,
// so whatever this sets up has to be in place before the first of them runs.
void TestIconProvider::initTestCase()
{
    initQmlResources();
}

// Returns the whole file, or an empty array with no warning when it cannot be opened. In
// idsOutsideTheIconsAreRefused, the request for the ok icon is what would notice an empty copy.
static QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes two rows for each SVG file in the Icons and Flags folders, so an icon added to either
// folder is tested with no change here. For example, Icons/lock.svg gives the rows
// Icons/lock.svg@16 and Icons/lock.svg@150.
void TestIconProvider::everyIconDrawnTinted_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("side");
    for (const QString& folder : { QStringLiteral("Icons"), QStringLiteral("Flags") }) {
        const QStringList names = QDir(":/qml/images/" + folder).entryList({ "*.svg" }, QDir::Files, QDir::Name);
        // An empty listing would leave the test with no rows, so that it passes without checking
        // anything; the data function fails instead.
        QVERIFY(!names.isEmpty());
        for (const QString& name : names) {
            // A small one (the event log's clock) and a large one (the result pages).
            for (int side : { 16, 150 })
                QTest::addRow("%s/%s@%d", qPrintable(folder), qPrintable(name), side) << folder + '/' + name << side;
        }
    }
}

// Each drawing fills part of its square, in the tint alone, its edges smoothed.
void TestIconProvider::everyIconDrawnTinted()
{
    QFETCH(QString, id);
    QFETCH(int, side);
    const QColor tint("#41b987");
    IconImageProvider provider;
    QSize natural;
    // The tint travels as a query after the path. natural receives the drawing's own size, and the
    // image is expected to be that size fitted into the square, keeping its aspect ratio. For
    // example, a 60x30 flag at side 16 comes back 16x8.
    const QImage image = provider.requestImage(id + "?color=41b987", &natural, QSize(side, side));
    QVERIFY(!image.isNull());
    QVERIFY(!natural.isEmpty());
    QCOMPARE(image.size(), natural.scaled(side, side, Qt::KeepAspectRatio));
    // At least one side must equal the requested side exactly, so rounding cannot shrink the image
    // on both axes.
    QVERIFY(image.width() == side || image.height() == side);

    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0)
                continue;
            ++covered;
            // Half-covered edges are kept premultiplied: their channels round.
            const int slack = pixel.alpha() == 255 ? 0 : 510 / pixel.alpha() + 1;
            QVERIFY2(std::abs(pixel.red() - tint.red()) <= slack && std::abs(pixel.green() - tint.green()) <= slack
                    && std::abs(pixel.blue() - tint.blue()) <= slack,
                qPrintable(QString("colour at %1,%2: %3").arg(x).arg(y).arg(pixel.name(QColor::HexArgb))));
        }
    }
    const int pixels = image.width() * image.height();
    // More than one pixel in fifty must be drawn, so a blank or nearly blank image fails. At side
    // 16 that is 256/50 = 5, so at least 6 pixels.
    QVERIFY2(covered > pixels / 50, qPrintable(QString("%1 of %2 pixels drawn").arg(covered).arg(pixels)));
}

// Each row gives the requested size, the image size expected, the natural size expected back, and
// the tint. The tint is an invalid QColor when the id carries no colour, and then the drawing must
// keep its own colours.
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
    // A zero height keeps the width alone, so a 48x48 drawing comes back 40x40.
    QTest::newRow("width alone") << "Icons/lock.svg?color=e7e7e7" << QSize(40, 0) << QSize(40, 40) << QSize(48, 48)
                                 << QColor("#e7e7e7");
    QTest::newRow("flag fitted, own colours")
        << "Flags/uk.svg" << QSize(40, 40) << QSize(40, 20) << QSize(60, 30) << QColor();
    // An invalid requested size gives the drawing at its natural size.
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
    // The reported size is the drawing's own, whatever was requested.
    QCOMPARE(reported, natural);

    // The coverage of the drawing in its own colours, to which the tint must keep.
    const QImage own = provider.requestImage(id.section('?', 0, 0), nullptr, requested);
    QCOMPARE(own.size(), size);
    int opaque = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (!tint.isValid()) {
                // Without a tint, every pixel must equal the untinted drawing exactly.
                QCOMPARE(pixel, own.pixelColor(x, y));
                continue;
            }
            const int coverage = qAlpha(own.pixel(x, y));
            // The expected alpha is the coverage times the tint's alpha over 255, within 1. With a
            // tint alpha of 128, coverage 255 gives 128 and coverage 100 gives 12800/255 = 50.
            QVERIFY2(std::abs(pixel.alpha() - coverage * tint.alpha() / 255) <= 1,
                qPrintable(QString("alpha at %1,%2").arg(x).arg(y)));
            // Only fully covered pixels are checked for colour; the alpha check above covers the
            // edges.
            if (coverage == 255) {
                ++opaque;
                // A tint that is not opaque is kept premultiplied: its channels round.
                QVERIFY2(std::abs(pixel.red() - tint.red()) <= 2 && std::abs(pixel.green() - tint.green()) <= 2
                        && std::abs(pixel.blue() - tint.blue()) <= 2,
                    qPrintable(QString("colour at %1,%2: %3").arg(x).arg(y).arg(pixel.name(QColor::HexArgb))));
            }
        }
    }
    // Without this, a drawing with no fully covered pixel would skip every colour check and pass.
    if (tint.isValid())
        QVERIFY2(opaque > 0, "no fully covered pixel");
}

// Every row names an id that must give a null image. The rows cover a missing icon, parent steps
// plain or percent-encoded, absolute and resource paths, no folder or two folders, another
// extension, a named colour, a query beyond the colour, a long name, and an empty id.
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
    // The same valid drawing is written inside Icons and beside it, so a refusal cannot come from
    // an unreadable file.
    for (const char* path : { "images/Icons/ok.svg", "secret.svg", "images/secret.svg", "images/Icons/ok.qml" }) {
        QFile file(dir.filePath(QString::fromLatin1(path)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(svg);
    }
    IconImageProvider provider(dir.filePath("images"));
    QSize size;
    // The ok icon in that folder does load, so every refusal below comes from the id alone.
    QVERIFY(!provider.requestImage("Icons/ok.svg?color=41b987", &size, QSize(20, 20)).isNull());

    // QtTest fails the row if no warning matching either wording arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Icon \".*\": (not an icon name|no such icon)$"));
    size = QSize(-1, -1);
    QVERIFY(provider.requestImage(id, &size, QSize(20, 20)).isNull());
    // The size is preset to -1,-1; a refused id must leave it untouched.
    QCOMPARE(size, QSize(-1, -1));
}

void TestIconProvider::filesThatAreNoDrawingFail_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("reason");

    const QByteArray valid = readFile(":/qml/images/Icons/valid.svg");
    QTest::newRow("empty") << QByteArray() << QSize(20, 20) << "not a drawing";
    QTest::newRow("not an svg") << QByteArray("<html><body/></html>") << QSize(20, 20) << "not a drawing";
    QTest::newRow("not well-formed") << valid.left(valid.size() / 2) << QSize(20, 20) << "not a drawing";
    QTest::newRow("a picture of another kind") << QByteArray("\x89PNG\r\n\x1a\n") << QSize(20, 20) << "not a drawing";
    // A drawing padded beyond what an icon can be is not read at all.
    QByteArray padded = valid;
    // A 64 KiB comment is inserted after the first '>', so the file stays a drawing and only its
    // length sets it apart.
    padded.insert(padded.indexOf('>') + 1, "<!--" + QByteArray(64 * 1024, '-') + "-->");
    QTest::newRow("too large a file") << padded << QSize(20, 20) << "the file is too large";
    QTest::newRow("too large a size") << valid << QSize(5000, 5000) << "the requested size is too large";
}

void TestIconProvider::filesThatAreNoDrawingFail()
{
    QFETCH(QByteArray, content);
    QFETCH(QSize, size);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath("images/Icons"));
    QFile file(dir.filePath("images/Icons/broken.svg"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the content before the provider reads the file.
    file.close();

    IconImageProvider provider(dir.filePath("images"));
    // Qt's SVG reader may say more of what it found; the provider's own line names the icon and the reason.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Icon \"Icons/broken.svg?color=41b987\": " + reason));
    QSize reported(-1, -1);
    QVERIFY(provider.requestImage("Icons/broken.svg?color=41b987", &reported, size).isNull());
    QCOMPARE(reported, QSize(-1, -1));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication with no window; every drawing goes to
// a QImage.
QTEST_GUILESS_MAIN(TestIconProvider)
#include "tst_iconprovider.moc"
