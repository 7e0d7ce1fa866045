// The maintenance gesture on the header's clock, by touch as on the lane's screen: two taps do nothing, three or more
// within a second open the login once, a long press opens it at once; a hidden cursor takes nothing from touch.

#include "LaneView.h"

#include <QtGui/QCursor>
#include <QtGui/QStyleHints>
#include <QtGui/QTouchDevice>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

class TestHeaderClock : public LaneViewCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void taps_data();
    void taps();
    void longPress_data();
    void longPress();
    void cursorFollowsTheSetting();

private:
    QPoint clockCentre() const;
    void tap();
    void waitForPressTimeExpired(int taps);

    QTouchDevice* m_touch = nullptr;
};

void TestHeaderClock::initTestCase()
{
    LaneViewCase::initTestCase();
    m_touch = QTest::createTouchDevice();
}

void TestHeaderClock::init()
{
    openView("el_GR");
    QVERIFY(m_view->load());
    m_view->manager.setScreen("DispenseScreen");
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
}

void TestHeaderClock::cleanup()
{
    const QStringList warnings = closeView();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

QPoint TestHeaderClock::clockCentre() const
{
    QQuickItem* clock = m_view->find("clock");
    return clock->mapToScene(QPointF(clock->width() / 2, clock->height() / 2)).toPoint();
}

void TestHeaderClock::tap()
{
    QTest::touchEvent(m_view->window(), m_touch).press(0, clockCentre(), m_view->window());
    QTest::touchEvent(m_view->window(), m_touch).release(0, clockCentre(), m_view->window());
}

// The clock logs the end of its second with the count; the gesture's outcome is settled by then.
void TestHeaderClock::waitForPressTimeExpired(int taps)
{
    const QString line = QString("[QML][Clock] Press time expired : %1 click(s)").arg(taps);
    QTRY_VERIFY_WITH_TIMEOUT(m_warnings->contains(line), 20000);
}

void TestHeaderClock::taps_data()
{
    QTest::addColumn<int>("taps");
    QTest::addColumn<bool>("showCursor");
    QTest::addColumn<int>("requests");

    QTest::newRow("one") << 1 << true << 0;
    QTest::newRow("two") << 2 << true << 0;
    QTest::newRow("three") << 3 << true << 1;
    QTest::newRow("five") << 5 << true << 1;
    QTest::newRow("two, cursor hidden") << 2 << false << 0;
    QTest::newRow("three, cursor hidden") << 3 << false << 1;
}

void TestHeaderClock::taps()
{
    QFETCH(int, taps);
    QFETCH(bool, showCursor);
    QFETCH(int, requests);

    m_view->manager.setShowCursor(showCursor);
    for (int i = 0; i < taps; ++i)
        tap();
    // Nothing before the second is over, however many taps came. The clock's timer runs on this thread, so it
    // cannot expire between the two reads.
    if (!m_warnings->contains("[QML][Clock] Press time expired"))
        QCOMPARE(m_view->manager.maintenanceRequests(), 0);
    waitForPressTimeExpired(taps);
    QCOMPARE(m_view->manager.maintenanceRequests(), requests);
    QVERIFY(m_warnings->contains("[QML] Clock tapped."));
    QCOMPARE(m_warnings->contains("[QML][Clock] More than 2 taps detected within 1 sec."), requests > 0);

    // The count starts again: two more taps after the second open nothing.
    m_warnings->clear();
    tap();
    tap();
    waitForPressTimeExpired(2);
    QCOMPARE(m_view->manager.maintenanceRequests(), requests);
}

void TestHeaderClock::longPress_data()
{
    QTest::addColumn<bool>("showCursor");
    QTest::newRow("cursor shown") << true;
    QTest::newRow("cursor hidden") << false;
}

void TestHeaderClock::longPress()
{
    QFETCH(bool, showCursor);
    m_view->manager.setShowCursor(showCursor);

    QTest::touchEvent(m_view->window(), m_touch).press(0, clockCentre(), m_view->window());
    QTRY_COMPARE_WITH_TIMEOUT(m_view->manager.maintenanceRequests(), 1, 20000);
    QTest::touchEvent(m_view->window(), m_touch).release(0, clockCentre(), m_view->window());
    QVERIFY(m_warnings->contains("[QML][Clock] Press and hold detected"));
    QVERIFY(!m_warnings->contains("[QML] Clock tapped."));

    // The long press stopped the second of the taps; the press still counts towards the next one, so two more taps
    // (three presses) open the login again.
    tap();
    tap();
    waitForPressTimeExpired(3);
    QCOMPARE(m_view->manager.maintenanceRequests(), 2);
}

void TestHeaderClock::cursorFollowsTheSetting()
{
    QQuickWindow* window = m_view->window();
    QQuickItem* area = m_view->find("cursorArea");
    QVERIFY(area);
    QVERIFY(!area->property("enabled").toBool());
    QCOMPARE(area->cursor().shape(), Qt::ArrowCursor);
    m_view->manager.setShowCursor(false);
    QCOMPARE(area->cursor().shape(), Qt::BlankCursor);
    QTest::mouseMove(window, QPoint(500, 300));
    QTRY_COMPARE_WITH_TIMEOUT(window->cursor().shape(), Qt::BlankCursor, 20000);
    m_view->manager.setShowCursor(true);
    QTest::mouseMove(window, QPoint(510, 310));
    QTRY_COMPARE_WITH_TIMEOUT(window->cursor().shape(), Qt::ArrowCursor, 20000);
}

QTEST_MAIN(TestHeaderClock)
#include "tst_headerclock.moc"
