#include "app/Event.h"
#include "app/EventManager.h"
#include "app/GUIManager.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "lane/GpioBackend.h"
#include "support/MqttBroker.h"
#include "support/WaitUntil.h"
#include "tools/SimGpio.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#ifdef LANE_HAVE_QML
#include "LaneView.h"

#include <QQuickItem>
#include <QQuickWindow>
#endif

#include <memory>

class QQuickWindow;

// The way into the maintenance pages with the real controller and the real window offscreen: three taps on the
// header's clock open the login, the PIN opens a session that the event log lists, the gesture leads to the settings
// and the logout back to the idle screen, with no warning from the pages. The Event Log page on the real event log:
// what it shows is what filters the list.

namespace {

const QString Pin = QStringLiteral("80517733");

} // namespace

class TestMaintenance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void clockToEventLog();
    void eventLogPageFilters();

private:
    // The controller with its real window, its terminal left in Init; the event log's "now" is the test's clock.
    bool start(QQuickWindow*& window);
    QDateTime m_clock = QDateTime(QDate(2026, 12, 1), QTime(10, 0));
    MqttBroker m_broker;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousDirectory;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<GUIManager> m_manager;
};

void TestMaintenance::initTestCase()
{
#ifndef LANE_HAVE_QML
    QSKIP("Built without the interface");
#else
    QVERIFY(m_broker.start());
    manager::Logger::instance().setSyslog(false);
    manager::GpioBackend::setInstance(std::make_shared<SimGpio>());
    LaneView::prepareApplication();
#endif
}

void TestMaintenance::cleanup()
{
    m_manager.reset();
#ifdef LANE_HAVE_QML
    LaneView::releaseDestroyedWindows();
#endif
    m_config.reset();
    if (!m_previousDirectory.isEmpty())
        QDir::setCurrent(m_previousDirectory);
    m_dir.reset();
}

#ifdef LANE_HAVE_QML
bool TestMaintenance::start(QQuickWindow*& window)
{
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return false;
    // The local store goes to the working directory: the test's folder, wherever the test is started from.
    m_previousDirectory = QDir::currentPath();
    if (!QDir::setCurrent(m_dir->path()))
        return false;
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), GUIManager::Defaults());
    const QVariantMap values {
        { QStringLiteral("log/syslog"), false },
        { QStringLiteral("log/stderr"), true },
        { QStringLiteral("mqtt/host"), QVariant(m_broker.host()) },
        { QStringLiteral("mqtt/port"), int(m_broker.port()) },
        { QStringLiteral("mqtt/base"), QStringLiteral("t/maintenance") },
        { QStringLiteral("cameras/serverPort"), 0 },
        { QStringLiteral("terminal/deviceId"), QStringLiteral("LT-0001") },
        { QStringLiteral("gui/locale"), QStringLiteral("en_US") },
        { QStringLiteral("gui/settingsPin"), Pin },
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_config->set(it.key(), it.value());

    GUIManager::Options options;
    options.startsTerminal = false;
    options.exit = [](int) {};
    options.timing.loginMs = 60000;
    options.programDirectory = m_dir->path();
    options.reportFolder = m_dir->path();
    options.usbRoot = m_dir->filePath(QStringLiteral("usb"));
    options.sdCardDevice = m_dir->filePath(QStringLiteral("mmcblk1p1"));
    options.now = [this] { return m_clock; };
    options.cameraListenAddress = QHostAddress::LocalHost;

    m_manager = std::make_unique<GUIManager>(*m_config, options);
    if (!m_manager->load())
        return false;
    window = qobject_cast<QQuickWindow*>(m_manager->engine()->rootObjects().first());
    return window && QTest::qWaitForWindowExposed(window, WaitUntilDefaultMs);
}
#endif

void TestMaintenance::clockToEventLog()
{
#ifdef LANE_HAVE_QML
    QmlWarnings warnings;
    QQuickWindow* window = nullptr;
    QVERIFY(start(window));
    GUIManager& manager = *m_manager;
    QVERIFY(waitUntil([&] { return manager.mqtt().isConnected(); }, WaitUntilDefaultMs));
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Busy, WaitUntilDefaultMs);

    const auto tapClock = [window](int taps) {
        QQuickItem* clock = LaneView::find(window->contentItem(), QStringLiteral("clock"));
        QVERIFY(clock);
        const QPoint centre = clock->mapToScene(QPointF(clock->width() / 2, clock->height() / 2)).toPoint();
        for (int tap = 0; tap < taps; ++tap)
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    };

    // Three taps open the login, which the window shows.
    tapClock(3);
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Login, WaitUntilDefaultMs);
    QQuickItem* pages = LaneView::find(window->contentItem(), QStringLiteral("pages"));
    QVERIFY(pages);
    QTRY_VERIFY_WITH_TIMEOUT(LaneView::find(pages, GUIManager::Login)->isVisible(), WaitUntilDefaultMs);

    // The PIN typed on the keypad, then LOGIN: a session, and the event log lists it above the start.
    const auto tap = [window](const QQuickItem* item) {
        QVERIFY(item && item->isVisible());
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    };
    QQuickItem* pad = LaneView::find(pages, QStringLiteral("loginPad"));
    QVERIFY(pad);
    const auto key = [pad](const QString& digit) -> QQuickItem* {
        const QList<QQuickItem*> keys = pad->childItems();
        for (QQuickItem* item : keys) {
            if (item->property("text").toString() == digit)
                return item;
        }
        return nullptr;
    };
    QSignalSpy granted(&manager, &GUIManager::settingsAccessGranted);
    for (const QChar digit : Pin)
        tap(key(QString(digit)));
    tap(LaneView::find(pages, QStringLiteral("loginButton")));
    QTRY_COMPARE_WITH_TIMEOUT(granted.count(), 1, WaitUntilDefaultMs);
    QVERIFY(manager.maintenanceActive());
    QStringList names;
    for (const Event* event : manager.eventManager().view())
        names.append(event->name());
    QCOMPARE(names, QStringList({ "Maintenance login", "Application started" }));

    // With the session the gesture leads to the settings, without the header.
    tapClock(3);
    QTRY_COMPARE_WITH_TIMEOUT(manager.screen(), GUIManager::Settings, WaitUntilDefaultMs);
    QTRY_VERIFY_WITH_TIMEOUT(LaneView::find(pages, GUIManager::Settings)->isVisible(), WaitUntilDefaultMs);
    QVERIFY(!LaneView::find(window->contentItem(), QStringLiteral("header"))->isVisible());

    // The logout: back to the idle screen of a terminal in Init.
    manager.settingsLogoutRequest();
    QCOMPARE(manager.screen(), GUIManager::Busy);
    QCOMPARE(manager.eventManager().view().first()->name(), QStringLiteral("Maintenance logout"));

    m_manager.reset();
    const QStringList shown = warnings.takeWarnings();
    QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('\n'))));
#endif
}

void TestMaintenance::eventLogPageFilters()
{
#ifdef LANE_HAVE_QML
    QmlWarnings warnings;
    QQuickWindow* window = nullptr;
    QVERIFY(start(window));
    GUIManager& manager = *m_manager;
    EventManager& log = manager.eventManager();
    manager.settingsLoginRequest(Pin);
    QVERIFY(manager.maintenanceActive());
    manager.setScreen(GUIManager::Settings);
    QQuickItem* pages = LaneView::find(window->contentItem(), QStringLiteral("pages"));
    QQuickItem* settings = LaneView::find(pages, GUIManager::Settings)->property("item").value<QQuickItem*>();
    QVERIFY(settings);
    QQuickItem* stack = LaneView::find(settings, QStringLiteral("settingsStack"));
    const auto openLog = [&] {
        QMetaObject::invokeMethod(settings, "openEntry", Q_ARG(QVariant, 7));
        QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), WaitUntilDefaultMs);
        QTRY_VERIFY_WITH_TIMEOUT(LaneView::find(settings, QStringLiteral("eventSearch")), WaitUntilDefaultMs);
    };
    const auto shown = [&log] {
        QStringList names;
        for (const Event* event : log.view())
            names.append(event->name());
        return names;
    };
    const QStringList all { "Maintenance login", "Application started" };

    // A search and a period chosen on one visit...
    openLog();
    LaneView::find(settings, QStringLiteral("eventSearch"))->setProperty("text", QStringLiteral("start"));
    QQuickItem* period = LaneView::find(settings, QStringLiteral("eventPeriod"));
    QVERIFY(QMetaObject::invokeMethod(period, "activated", Q_ARG(int, 3)));
    period->setProperty("currentIndex", 3);
    QCOMPARE(shown(), QStringList { "Application started" });
    QMetaObject::invokeMethod(settings, "back");
    QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), WaitUntilDefaultMs);

    // ...are gone with it: the page opens with an empty search and "All history", and the list shows everything.
    openLog();
    QCOMPARE(LaneView::find(settings, QStringLiteral("eventSearch"))->property("text").toString(), QString());
    period = LaneView::find(settings, QStringLiteral("eventPeriod"));
    QCOMPARE(period->property("currentText").toString(), QStringLiteral("All history"));
    QCOMPARE(shown(), all);

    // "Last hour" ends when the list is read, not when it was chosen: an event of later shows.
    QVERIFY(QMetaObject::invokeMethod(period, "activated", Q_ARG(int, 1)));
    QCOMPARE(shown(), all);
    m_clock = m_clock.addSecs(600);
    log.push(new Event(QStringLiteral("General"), QStringLiteral("Later"), QString(), m_clock));
    QCOMPARE(shown(), (QStringList { "Later", "Maintenance login", "Application started" }));

    m_manager.reset();
    const QStringList problems = warnings.takeWarnings();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
#endif
}

QTEST_MAIN(TestMaintenance)
#include "tst_maintenance.moc"
