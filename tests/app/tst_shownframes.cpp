// What the controller says its window shows, frame by frame, with the real interface: each change of what a page
// shows is logged once as "Shown", by the page's own words, once it is on the screen. On an X server, where the window
// can be pictured (the desk run's screenshots), each such frame is also pictured into the screenshot folder and named
// after those words; a page replaced before its picture could be taken has none: a picture never shows another page
// than the one it is named after. Offscreen the pictures are left out.

#include "app/GUIManager.h"
#include "support/ControllerRig.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "terminal/Session.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QQmlApplicationEngine>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#ifdef LANE_HAVE_QML
#include "LaneView.h"

#include <QQuickWindow>
#endif

#include <functional>

namespace {

constexpr int WaitMs = 20000;
const QString Shown = QStringLiteral("[GUIManager] Shown : ");
const QString Screenshot = QStringLiteral("[GUIManager] Screenshot : ");

// The page below the header: the header's clock turns with the minute.
QImage belowHeader(const QImage& image)
{
    return image.convertToFormat(QImage::Format_RGB32).copy(0, 120, image.width(), image.height() - 120);
}

} // namespace

class TestShownFrames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void eachPageNamedByItsWords();
    void pagesOfOneFrame();
    void noPicturesWithoutAScreen();

private:
#ifdef LANE_HAVE_QML
    // The controller with its window shown, its terminal left in Init, debug lines on and, where the window can be
    // pictured or when asked, pictures into "screens".
    bool start(bool pictures = false);
    // Returns once a frame after now has been shown and what the controller does on it is done.
    bool frameFence();
    // The picture files named in the screenshot lines so far.
    QStringList pictures() const;
    QString folder() const
    {
        return m_rig.dir->filePath(QStringLiteral("screens"));
    }

    QQuickWindow* m_window = nullptr;
    std::unique_ptr<LogCapture> m_log;
    bool m_pictures = false;
#endif
    MqttBroker m_broker;
    ControllerRig m_rig { m_broker };
};

void TestShownFrames::initTestCase()
{
#ifndef LANE_HAVE_QML
    QSKIP("Built without the interface");
#else
    QVERIFY(ControllerRig::initProcess(m_broker));
    LaneView::prepareApplication();
    m_pictures = QGuiApplication::platformName() != QLatin1String("offscreen");
#endif
}

void TestShownFrames::init()
{
    QVERIFY(m_rig.init());
}

void TestShownFrames::cleanup()
{
#ifdef LANE_HAVE_QML
    m_log.reset();
    m_window = nullptr;
#endif
    m_rig.reset();
#ifdef LANE_HAVE_QML
    LaneView::releaseDestroyedWindows();
#endif
}

#ifdef LANE_HAVE_QML
bool TestShownFrames::start(bool pictures)
{
    GUIManager::Options options = ControllerRig::shortOptions(GUIManager::TranslationFile);
    if (m_pictures || pictures)
        options.screenshotFolder = folder();
    m_log = std::make_unique<LogCapture>();
    GUIManager& manager = m_rig.make(QStringLiteral("t/shown"), { { QStringLiteral("log/level"), 3 } }, options);
    if (!manager.load())
        return false;
    m_window = qobject_cast<QQuickWindow*>(manager.engine()->rootObjects().first());
    return m_window && QTest::qWaitForWindowExposed(m_window);
}

bool TestShownFrames::frameFence()
{
    QSignalSpy swapped(m_window, &QQuickWindow::frameSwapped);
    m_window->update();
    if (!swapped.wait(WaitMs))
        return false;
    // Queued behind what the frame queued.
    bool done = false;
    QMetaObject::invokeMethod(
        this, [&done] { done = true; }, Qt::QueuedConnection);
    return waitUntil([&done] { return done; }, WaitMs);
}

QStringList TestShownFrames::pictures() const
{
    QStringList files;
    const QStringList lines = m_log->texts(Screenshot);
    for (const QString& line : lines)
        files.append(line.mid(Screenshot.size()));
    return files;
}
#endif

void TestShownFrames::eachPageNamedByItsWords()
{
#ifdef LANE_HAVE_QML
    QVERIFY(start());
    GUIManager& manager = *m_rig.manager;
    Session* session = manager.terminal().session();
    const QString reason = manager.terminal().reason();

    struct Step
    {
        std::function<void()> action;
        QString shown;
        QString picture; // the file name after its number
    };
    const QList<Step> steps {
        { [] {}, "Busy | Initializing |  | ", "Busy-Initializing.png" },
        { [&] { manager.setScreen(GUIManager::OutOfOrder); }, "OutOfOrder | " + reason + " |  | ",
            QString("OutOfOrder-" + reason).replace(' ', '-').remove(QRegularExpression("-$")) + ".png" },
        // The error page shows the session's error text, not the English line of the message before it.
        { [&] {
             session->setError(QStringLiteral("Card could not be read\nat the reader"));
             session->setState(Session::Error);
         },
            "ErrorScreen | Card could not be read at the reader |  | ",
            "ErrorScreen-Card-could-not-be-read-at-the-reader.png" },
        { [&] { manager.setScreen(GUIManager::Success); }, "Success | Initializing |  | ", "Success-Initializing.png" },
    };
    int number = 0;
    for (const Step& step : steps) {
        step.action();
        QVERIFY2(waitUntil([&] { return m_log->texts(Shown).size() > number; }, WaitMs), qPrintable(step.shown));
        QCOMPARE(m_log->texts(Shown).at(number), Shown + step.shown);
        ++number;
        if (!m_pictures)
            continue;
        QTRY_COMPARE_WITH_TIMEOUT(pictures().size(), number, WaitMs);
        const QString file = pictures().last();
        QCOMPARE(file, QDir(folder()).filePath(QStringLiteral("%1-").arg(number, 3, 10, QChar('0')) + step.picture));
        const QImage picture(file);
        QCOMPARE(picture.size(), m_window->size());
        // The page as it stands: the busy indicator turns.
        if (!step.shown.startsWith(GUIManager::Busy))
            QVERIFY2(belowHeader(picture) == belowHeader(m_window->grabWindow()), qPrintable(file));
    }

    // The out-of-order page does not show the message: a new one is no new frame of it.
    manager.setScreen(GUIManager::OutOfOrder);
    QVERIFY(waitUntil([&] { return m_log->texts(Shown).size() == number + 1; }, WaitMs));
    QVERIFY(!m_pictures || waitUntil([&] { return pictures().size() == number + 1; }, WaitMs));
    manager.setOutOfOrderScreen(QStringLiteral("Disconnected"));
    QVERIFY(frameFence());
    QCOMPARE(m_log->texts(Shown).size(), number + 1);
    QCOMPARE(m_log->texts(Shown).last(), m_log->texts(Shown).at(1));
    if (!m_pictures)
        return;
    QCOMPARE(pictures().size(), number + 1);

    // A program started again numbers on in the same folder.
    m_log.reset();
    m_rig.manager.reset();
    QVERIFY(start());
    QTRY_COMPARE_WITH_TIMEOUT(pictures().size(), 1, WaitMs);
    QCOMPARE(QFileInfo(pictures().first()).fileName(),
        QStringLiteral("%1-Busy-Initializing.png").arg(number + 2, 3, 10, QChar('0')));
#endif
}

void TestShownFrames::pagesOfOneFrame()
{
#ifdef LANE_HAVE_QML
    QVERIFY(start());
    GUIManager& manager = *m_rig.manager;
    const QStringList screens { GUIManager::InitPage, GUIManager::OutOfOrder, GUIManager::DispenseScreen,
        GUIManager::Success, GUIManager::ErrorScreen, GUIManager::InitPage, GUIManager::Success };
    // Each page as it stands for a while.
    QMap<QString, QImage> pages;
    for (const QString& screen : screens) {
        manager.setScreen(screen);
        if (m_pictures)
            pages.insert(screen, belowHeader(m_window->grabWindow()));
    }
    manager.setScreen(GUIManager::Busy);
    QVERIFY(frameFence());
    QVERIFY(m_log->texts(Shown).last().startsWith(Shown + GUIManager::Busy));
    const int shownBefore = m_log->texts(Shown).size();
    const int picturesBefore = pictures().size();

    // Then each page for one frame only: the next one comes as soon as it is on the screen.
    QStringList next = screens;
    connect(
        m_window, &QQuickWindow::frameSwapped, this,
        [&] {
            if (!next.isEmpty())
                manager.setScreen(next.takeFirst());
        },
        Qt::DirectConnection);
    m_window->update();
    QVERIFY(waitUntil([&] { return next.isEmpty(); }, WaitMs));
    QVERIFY(frameFence());

    // Every page that was shown is said once, in its turn.
    QStringList said;
    for (const QString& line : m_log->texts(Shown).mid(shownBefore))
        said.append(line.mid(Shown.size()).section(QLatin1Char(' '), 0, 0));
    QCOMPARE(said, screens);
    if (!m_pictures)
        return;
    // Those pictured show the page they are named after; the last page, which stays, is pictured.
    const QStringList written = pictures().mid(picturesBefore);
    QVERIFY(!written.isEmpty());
    for (const QString& file : written) {
        const QString screen = QFileInfo(file).fileName().section(QLatin1Char('-'), 1, 1).section('.', 0, 0);
        QVERIFY2(pages.contains(screen), qPrintable(file));
        QVERIFY2(belowHeader(QImage(file)) == pages.value(screen), qPrintable(file + " does not show " + screen));
    }
    QVERIFY2(QFileInfo(written.last()).fileName().contains(QStringLiteral("-Success")), qPrintable(written.last()));
#endif
}

// Offscreen the window cannot be pictured: the program says so once, and goes on showing its pages.
void TestShownFrames::noPicturesWithoutAScreen()
{
#ifdef LANE_HAVE_QML
    if (m_pictures)
        QSKIP("The window can be pictured here");
    QVERIFY(start(true));
    GUIManager& manager = *m_rig.manager;
    QVERIFY(waitUntil([&] { return m_log->texts(Shown).size() == 1; }, WaitMs));
    for (const QString& screen : { GUIManager::OutOfOrder, GUIManager::Success, GUIManager::InitPage }) {
        manager.setScreen(screen);
        QVERIFY(frameFence());
    }
    QVERIFY(waitUntil([&] { return m_log->texts(Shown).size() == 4; }, WaitMs));
    QCOMPARE(m_log->texts(QtWarningMsg).filter(QStringLiteral("pictured")),
        QStringList { QStringLiteral("[GUIManager] WARN: The window cannot be pictured : no screenshots") });
    QCOMPARE(QDir(folder()).entryList(QDir::Files), QStringList());
#endif
}

QTEST_MAIN(TestShownFrames)
#include "tst_shownframes.moc"
