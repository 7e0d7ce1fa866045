// The lane pages of the real window against mock context objects: one page per screen, the texts of every page in
// Greek and English, the plate area by lane type and plate, and the terminal's reason on "OutOfOrder".

#include "LaneView.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

// init gives each test function a fresh view in Greek, with a fixed serial number and network
// addresses. cleanup fails the function if closeView returns any warning line.
class TestLaneScreens : public LaneViewCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void onePagePerScreen_data();
    void onePagePerScreen();
    void pageTexts_data();
    void pageTexts();
    void languageSwitchRetranslatesThePageShown();
    void busyMessageCentredWithoutPlate();
    void outOfOrderFollowsTheReason();
    void cameraListFollowsTheCameraManager();
};

// The nine screen names. Each test expects a page for every name, loaded whether it is shown or
// not.
static const QStringList screens = { "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage", "Login",
    "OutOfOrder", "Settings", "Success" };

void TestLaneScreens::init()
{
    openView("el_GR");
    // These values are set before load; the InitPage rows expect exactly these texts.
    m_view->terminal.setSerialNum("PRX-000123");
    MockIPv4* ipv4 = m_view->network.ethernet()->ipv4();
    ipv4->address = "10.20.0.7";
    ipv4->mask = "255.255.255.0";
    ipv4->gateway = "10.20.0.1";
    QVERIFY(m_view->load());
    // m_warnings collects the log lines, and the QML must have logged this one while loading.
    QVERIFY(m_warnings->contains("MAIN QML LOADED"));
}

void TestLaneScreens::cleanup()
{
    const QStringList warnings = closeView();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestLaneScreens::onePagePerScreen_data()
{
    QTest::addColumn<QString>("screen");
    for (const QString& screen : screens)
        QTest::newRow(qPrintable(screen)) << screen;
    // An empty screen name stands for the state before any screen is set; no page may then be
    // visible.
    QTest::newRow("none yet") << QString();
}

void TestLaneScreens::onePagePerScreen()
{
    QFETCH(QString, screen);
    // Start from another screen, so that every row changes the screen.
    m_view->manager.setScreen("Busy");
    m_view->manager.setScreen(screen);
    // The window's currentScreen mirrors the manager's screen, including the empty name.
    QCOMPARE(m_view->window()->property("currentScreen").toString(), screen);
    for (const QString& name : screens) {
        QQuickItem* page = m_view->page(name);
        QVERIFY2(page, qPrintable(name));
        QCOMPARE(page->property("status").toInt(), 1 /* Loader.Ready */);
        // Every page stays loaded, and only the current one is visible.
        QVERIFY2(page->isVisible() == (name == screen), qPrintable(name));
    }
    QCOMPARE(m_view->header()->isVisible(), screen != "Settings");
    QQuickItem* pages = m_view->find("pages");
    // The pages sit at y 120, below the header, except on Settings, where the header is hidden and
    // they start at 0.
    QCOMPARE(pages->y(), screen == "Settings" ? 0.0 : 120.0);
    // No change line is expected for the empty name.
    if (!screen.isEmpty())
        QVERIFY(m_warnings->contains("[QML] Screen changed : " + screen));
}

// texts is the whole ordered list of visible texts. In Greek rows most labels show twice, Greek
// then English; in English rows they show once. Repeats such as the doubled "Container Plate" are
// expected as they stand.
void TestLaneScreens::pageTexts_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("laneType");
    QTest::addColumn<QString>("plate");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("message"); // a controller message, or "=" followed by a text shown as it is
    QTest::addColumn<QStringList>("texts");

    const QString entry = MockTerminal::entryLane;
    const QString exit = MockTerminal::exitLane;
    const QString plate = "ΙΚΑ1234";
    const QString box = "MSCU1234565";

    QTest::newRow("Dispense, Greek") << "DispenseScreen"
                                     << "el_GR" << entry << plate << box << ""
                                     << QStringList { plate, "Μπροστινή Πινακίδα Οχήματος", "Front License Plate",
                                            "Πατήστε το κουμπί για έκδοση κάρτας", "Press button to issue card" };
    QTest::newRow("Dispense, English, no plate")
        << "DispenseScreen"
        << "en_US" << entry << ""
        << ""
        << "" << QStringList { "Front License Plate", "Press button to issue card" };
    QTest::newRow("Collect, Greek, exit lane")
        << "CollectScreen"
        << "el_GR" << exit << plate << box << ""
        << QStringList { plate, "Πίσω Πινακίδα Οχήματος", "Rear License Plate", box, "Πινακίδα Φορτίου",
               "Container Plate", "Εισάγετε την κάρτα σας", "Insert your card" };
    // On an exit lane the container texts stay even with no container.
    QTest::newRow("Collect, English, exit lane, no container")
        << "CollectScreen"
        << "en_US" << exit << plate << ""
        << "" << QStringList { plate, "Rear License Plate", "Container Plate", "Container Plate", "Insert your card" };
    // On an entry lane no container text shows, although a container is set.
    QTest::newRow("Collect, Greek, entry lane") << "CollectScreen"
                                                << "el_GR" << entry << plate << box << ""
                                                << QStringList { plate, "Πίσω Πινακίδα Οχήματος", "Rear License Plate",
                                                       "Εισάγετε την κάρτα σας", "Insert your card" };
    QTest::newRow("Busy, Greek") << "Busy"
                                 << "el_GR" << entry << plate << ""
                                 << "Please wait"
                                 << QStringList { plate, "Πινακίδα Οχήματος", "License Plate", "Παρακαλώ περιμένετε",
                                        "Please wait" };
    QTest::newRow("Busy, Greek, exit lane")
        << "Busy"
        << "el_GR" << exit << plate << box << "Please wait"
        << QStringList { plate, "Πινακίδα Οχήματος", "License Plate", box, "Πινακίδα Φορτίου", "Container Plate",
               "Παρακαλώ περιμένετε", "Please wait" };
    QTest::newRow("Busy, English, no plate") << "Busy"
                                             << "en_US" << entry << ""
                                             << ""
                                             << "Please wait" << QStringList { "Please wait" };
    // With no plate, the Busy page shows only the message, even on an exit lane with a container.
    QTest::newRow("Busy, Greek, no plate")
        << "Busy"
        << "el_GR" << exit << "" << box << "Initializing" << QStringList { "Αρχικοποίηση", "Initializing" };
    // The Success page keeps its plate label when there is no plate.
    QTest::newRow("Success, Greek, no plate") << "Success"
                                              << "el_GR" << entry << ""
                                              << ""
                                              << "Please collect your card"
                                              << QStringList { "Πινακίδα Οχήματος", "License Plate",
                                                     "Παρακαλώ παραλάβετε την κάρτα σας", "Please collect your card" };
    QTest::newRow("Success, English") << "Success"
                                      << "en_US" << entry << plate << ""
                                      << "Thank you" << QStringList { plate, "License Plate", "Thank you" };
    QTest::newRow("Success, English, exit lane")
        << "Success"
        << "en_US" << exit << plate << box << "Thank you"
        << QStringList { plate, "License Plate", box, "Container Plate", "Container Plate", "Thank you" };
    QTest::newRow("Error, Greek") << "ErrorScreen"
                                  << "el_GR" << entry << plate << ""
                                  << "=Card not returned"
                                  << QStringList { "Παρουσιάστηκε Σφάλμα", "Transaction error", "Card not returned" };
    QTest::newRow("Error, English") << "ErrorScreen"
                                    << "en_US" << entry << plate << ""
                                    << "=Card not returned" << QStringList { "Transaction error", "Card not returned" };
    // The OutOfOrder rows show the terminal's reason and neither message, whichever form it takes.
    QTest::newRow("OutOfOrder, Greek") << "OutOfOrder"
                                       << "el_GR" << entry << plate << ""
                                       << "Please wait"
                                       << QStringList { "Προσωρινά Εκτός Λειτουργίας", "Out-of-order",
                                              "Barrier not connected" };
    QTest::newRow("OutOfOrder, English") << "OutOfOrder"
                                         << "en_US" << exit << plate << ""
                                         << "=Disconnected" << QStringList { "Out-of-order", "Barrier not connected" };
    // Both lines of the heading stay, also in English: the installer reads the English one.
    QTest::newRow("InitPage, Greek") << "InitPage"
                                     << "el_GR" << entry << ""
                                     << ""
                                     << ""
                                     << QStringList { "Μη καταχωρημένη συσκευή", "Not Registered", "Device S/N",
                                            "PRX-000123", "IP Address", "10.20.0.7", "Subnet Mask", "255.255.255.0",
                                            "Gateway", "10.20.0.1" };
    QTest::newRow("InitPage, English") << "InitPage"
                                       << "en_US" << exit << ""
                                       << ""
                                       << ""
                                       << QStringList { "Not Registered", "Not Registered", "Device S/N", "PRX-000123",
                                              "IP Address", "10.20.0.7", "Subnet Mask", "255.255.255.0", "Gateway",
                                              "10.20.0.1" };
    QTest::newRow("Login, Greek") << "Login"
                                  << "el_GR" << entry << ""
                                  << ""
                                  << ""
                                  << QStringList { "Κωδικός", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\u2190",
                                         "0", "CLR", "ΕΙΣΟΔΟΣ" };
    QTest::newRow("Login, English") << "Login"
                                    << "en_US" << entry << ""
                                    << ""
                                    << ""
                                    << QStringList { "Pin", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\u2190", "0",
                                           "CLR", "LOGIN" };
}

void TestLaneScreens::pageTexts()
{
    QFETCH(QString, screen);
    QFETCH(QString, language);
    QFETCH(QString, laneType);
    QFETCH(QString, plate);
    QFETCH(QString, container);
    QFETCH(QString, message);
    QFETCH(QStringList, texts);

    // Everything is set before the screen, so the page is checked in the state it first shows.
    MockManager& manager = m_view->manager;
    manager.setLanguage(language);
    m_view->terminal.setType(laneType);
    m_view->terminal.setReason("Barrier not connected");
    manager.setPlate(plate);
    manager.setContainer(container);
    if (message.startsWith('=')) {
        // For rows starting with "=", a translatable message and a plain one are both set. The
        // rows expect the plain text among the texts and never the first one.
        manager.setMessageTr("Transaction failed");
        manager.setMessage(message.mid(1));
    } else {
        // A controller message; Greek rows expect its translation too, so "Initializing" gives
        // "Αρχικοποίηση" and "Initializing".
        manager.showMessage(message.toUtf8().constData());
    }
    manager.setScreen(screen);

    // The lists are compared whole and in order, so a missing, extra or reordered text fails the
    // row.
    QCOMPARE(LaneView::visibleTexts(m_view->page(screen)), texts);
}

void TestLaneScreens::languageSwitchRetranslatesThePageShown()
{
    MockManager& manager = m_view->manager;
    manager.setPlate("ABC123");
    manager.setScreen("DispenseScreen");
    QQuickItem* page = m_view->page("DispenseScreen");
    const QStringList greek { "ABC123", "Μπροστινή Πινακίδα Οχήματος", "Front License Plate",
        "Πατήστε το κουμπί για έκδοση κάρτας", "Press button to issue card" };
    const QStringList english { "ABC123", "Front License Plate", "Press button to issue card" };
    QCOMPARE(LaneView::visibleTexts(page), greek);

    // en_IE is expected to give the same English texts as en_US.
    manager.setLanguage("en_IE");
    QCOMPARE(LaneView::visibleTexts(page), english);
    manager.setLanguage("el_GR");
    QCOMPARE(LaneView::visibleTexts(page), greek);
    // A hidden page follows too, and shows its texts in the new language when it is shown.
    manager.setLanguage("en_US");
    manager.setScreen("CollectScreen");
    QCOMPARE(LaneView::visibleTexts(m_view->page("CollectScreen")),
        (QStringList { "ABC123", "Rear License Plate", "Insert your card" }));
}

void TestLaneScreens::busyMessageCentredWithoutPlate()
{
    MockManager& manager = m_view->manager;
    manager.showMessage("Please wait");
    manager.setScreen("Busy");
    QQuickItem* page = m_view->page("Busy");
    QQuickItem* message = m_view->find("busyMessage");
    QVERIFY(message);
    // The column lays its lines out when the window polishes, before a frame.
    QTRY_VERIFY_WITH_TIMEOUT(message->height() > 0, 20000);
    // Without a plate, the message's centre must sit at the page's vertical centre.
    QTRY_COMPARE_WITH_TIMEOUT(message->y() + message->height() / 2, page->height() / 2, 20000);
    QQuickItem* plateArea = LaneView::find(page, "plateArea");
    QVERIFY(plateArea);
    QVERIFY(!plateArea->isVisible());

    manager.setPlate("ABC123");
    // The plate area shows as soon as the plate is set, with no wait.
    QVERIFY(plateArea->isVisible());
    // With a plate, the message moves down to y 210.
    QTRY_COMPARE_WITH_TIMEOUT(message->y(), 210.0, 20000);
    QVERIFY(m_view->find("busyIndicator")->property("running").toBool());

    // The indicator runs only while its page shows.
    manager.setScreen("DispenseScreen");
    // Leaving the Busy page stops the indicator.
    QVERIFY(!m_view->find("busyIndicator")->property("running").toBool());
}

void TestLaneScreens::outOfOrderFollowsTheReason()
{
    MockManager& manager = m_view->manager;
    m_view->terminal.setReason("Card dispenser not connected");
    manager.setMessage("Disconnected");
    manager.setScreen("OutOfOrder");
    QQuickItem* reason = m_view->find("OutOfOrderMessage");
    QVERIFY(reason);
    // The reason shown is the terminal's, and it changes as soon as the terminal's reason does.
    QCOMPARE(reason->property("text").toString(), QString("Card dispenser not connected"));
    m_view->terminal.setReason("Barrier not connected");
    QCOMPARE(reason->property("text").toString(), QString("Barrier not connected"));
    // The manager's message is not shown on this page.
    QVERIFY(!LaneView::visibleTexts(m_view->page("OutOfOrder")).contains("Disconnected"));
}

void TestLaneScreens::cameraListFollowsTheCameraManager()
{
    // The window's camera list is empty before any camera is set, then mirrors the camera
    // manager's list.
    QCOMPARE(m_view->window()->property("cameraList").toList(), QVariantList());
    const QVariantList cameras { "10.20.0.31", "10.20.0.32" };
    m_view->terminal.cameras()->setCamerasIPsList(cameras);
    QCOMPARE(m_view->window()->property("cameraList").toList(), cameras);
}

QTEST_MAIN(TestLaneScreens)
#include "tst_lanescreens.moc"
