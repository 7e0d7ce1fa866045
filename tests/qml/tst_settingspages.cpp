// The maintenance login and the settings pages of the real window against mock context objects, driven with the
// mouse and keys as a technician would: a control writes only on the technician's action, never when the page opens.

#include "LaneView.h"
#include "support/WaitUntil.h"

#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickItemGrabResult>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

// Each slot runs against a freshly loaded window: init opens the view in en_US and waits until the
// window is active, and cleanup closes every pop-up and fails on any warning still held. The
// helpers find objects by objectName across both the QObject tree and the item tree, then click
// the centre of the item found. Results are read back from the context objects' recorded calls,
// writes and requests.
class TestSettingsPages : public LaneViewCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loginNeedsADigit();
    void loginTakesAtMostEightDigits();
    void wrongPinClearsAndShakes();
    void goodPinOpensSettings();
    void everyMenuEntryPushesItsPage_data();
    void everyMenuEntryPushesItsPage();
    void confirmation_data();
    void confirmation();
    void logoutAtOnce();
    void keyboardPanelMissing();
    void terminalBoxesWhole();
    void terminalConfigurationSave();
    void regionWritesOnlyOnAChoice();
    void ntpServerOutcome();
    void displayBrightnessAndOffInterval();
    void audioPlaysThenSetsTheVolume();
    void ethernetSave_data();
    void ethernetSave();
    void peripheralsCamerasAndTimes();
    void diagnosticsRunAndStop();
    void diagnosticsChecksAndReport();
    void leavingAsTheMenuResets();
    void eventLogFilters();

private:
    // Searches from the window again on each call, with a fresh seen set. A name therefore
    // resolves to its first match in depth-first order, with QObject children tried before child
    // items. It returns nullptr when nothing carries the name.
    QObject* object(const QString& name) const;
    // A non-item object with that name, such as a pop-up or an animation, casts to nullptr here:
    // use object() for those.
    QQuickItem* item(const QString& name) const;
    // An empty `under` searches from the window's content item, and an `under` that names nothing
    // gives nullptr.
    QQuickItem* itemWithText(const QString& under, const QString& text) const;
    void click(QQuickItem* target);
    void openEntry(int index);
    void waitForStack();
    QQuickItem* stack() const { return item("settingsStack"); }
};

// Index i is both menuEntry{i} and the title the header shows once that entry's page is pushed.
// The data rows and the fixed openEntry indexes in the tests (2 Region, 4 Display, 7 Event Log…)
// rely on this order.
static const QStringList titles
    = { "Terminal", "Diagnostics", "Region", "Audio", "Display", "Network", "Update", "Event Log" };

// Pages, pop-ups and loaded items hang off the window through QObject parents and through the item tree: search both.
static QObject* findObject(QObject* root, const QString& name, QSet<QObject*>& seen)
{
    // An item is usually reachable twice, as a QObject child and as a child item of the same
    // parent. The seen set makes each object visited once and stops any loop between the two
    // trees.
    if (!root || seen.contains(root))
        return nullptr;
    seen.insert(root);
    // The name is checked before descending, so an ancestor that carries the name wins over any
    // descendant with the same name.
    if (root->objectName() == name)
        return root;
    const QObjectList children = root->children();
    for (QObject* child : children) {
        if (QObject* found = findObject(child, name, seen))
            return found;
    }
    // Visual children are searched only after every QObject child has been, so a match in the
    // QObject tree takes precedence.
    if (auto* quickItem = qobject_cast<QQuickItem*>(root)) {
        const QList<QQuickItem*> items = quickItem->childItems();
        for (QQuickItem* child : items) {
            if (QObject* found = findObject(child, name, seen))
                return found;
        }
    }
    return nullptr;
}

// Collects, in depth-first pre-order, each visible non-Text item whose text property equals
// `text`. An invisible item returns at once and prunes its whole subtree.
static void visibleWithText(QQuickItem* root, const QString& text, QList<QQuickItem*>& found)
{
    if (!root->isVisible())
        return;
    // Excluding QQuickText means a button labelled "7" is collected rather than the Text inside
    // it, so the click lands on the control that takes it.
    if (root->property("text").toString() == text && !root->inherits("QQuickText"))
        found.append(root);
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children)
        visibleWithText(child, text, found);
}

QObject* TestSettingsPages::object(const QString& name) const
{
    QSet<QObject*> seen;
    return findObject(m_view->window(), name, seen);
}

QQuickItem* TestSettingsPages::item(const QString& name) const
{
    return qobject_cast<QQuickItem*>(object(name));
}

QQuickItem* TestSettingsPages::itemWithText(const QString& under, const QString& text) const
{
    QQuickItem* root = under.isEmpty() ? m_view->window()->contentItem() : item(under);
    if (!root)
        return nullptr;
    QList<QQuickItem*> found;
    visibleWithText(root, text, found);
    // The last match in pre-order is returned: among several visible items with the same text, the
    // one visited latest in the tree wins.
    return found.isEmpty() ? nullptr : found.last();
}

void TestSettingsPages::click(QQuickItem* target)
{
    QVERIFY(target);
    QVERIFY2(target->isVisible(), qPrintable(target->objectName()));
    // The centre is taken in the item's own coordinates, then mapped to the scene and rounded by
    // toPoint. For example, a 120×40 item at scene (10, 100) is clicked at (70, 120).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void TestSettingsPages::waitForStack()
{
    // busy stays true while a push or pop transition runs. Clicking before it clears would hit
    // items that are still moving.
    QTRY_VERIFY_WITH_TIMEOUT(!stack()->property("busy").toBool(), 20000);
}

void TestSettingsPages::openEntry(int index)
{
    // The entry is clicked like a technician would, and depth 2 afterwards means the menu plus
    // exactly one pushed page.
    click(item(QStringLiteral("menuEntry%1").arg(index)));
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 2);
}

void TestSettingsPages::init()
{
    openView("en_US");
    // load() reports whether the QML came up; a failure here stops the test before any item lookup
    // would return null.
    QVERIFY(m_view->load());
    m_view->window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view->window(), WaitUntilDefaultMs));
}

// Walks the same two trees as findObject but collects every QQuickPopup instead of stopping at the
// first. Popup, Dialog and Menu types all derive from it.
static void collectPopups(QObject* root, QSet<QObject*>& seen, QList<QObject*>& popups)
{
    if (!root || seen.contains(root))
        return;
    seen.insert(root);
    if (root->inherits("QQuickPopup"))
        popups.append(root);
    const QObjectList children = root->children();
    for (QObject* child : children)
        collectPopups(child, seen, popups);
    if (auto* quickItem = qobject_cast<QQuickItem*>(root)) {
        const QList<QQuickItem*> items = quickItem->childItems();
        for (QQuickItem* child : items)
            collectPopups(child, seen, popups);
    }
}

void TestSettingsPages::cleanup()
{
    // A pop-up destroyed in the middle of its closing transition leaks inside Qt: let every one finish first.
    bool settled = true;
    // The guard lets cleanup run even when init failed before the view or its window existed.
    if (m_view && m_view->window()) {
        QSet<QObject*> seen;
        QList<QObject*> popups;
        collectPopups(m_view->window(), seen, popups);
        for (QObject* popup : qAsConst(popups)) {
            QMetaObject::invokeMethod(popup, "close");
            // qWaitFor comes before `&& settled` so that every pop-up is still closed and waited
            // for after an earlier one timed out. The other order would short-circuit and skip the
            // wait.
            settled = QTest::qWaitFor([popup] { return !popup->property("visible").toBool(); }, 20000) && settled;
        }
    }
    // The view is closed and its warnings taken before any check, so a failing check below cannot
    // leave the view open for the next test.
    const QStringList warnings = closeView();
    QVERIFY2(settled, "a pop-up never closed");
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestSettingsPages::loginNeedsADigit()
{
    m_view->manager.setScreen("Login");
    QQuickItem* login = item("loginButton");
    QVERIFY(login);
    // With no digit typed, LOGIN starts disabled, and a click on it must record no PIN attempt.
    QVERIFY(!login->isEnabled());
    click(login);
    QVERIFY(m_view->manager.pins.isEmpty());

    // Pad keys have no names of their own; each is found by its text under loginPad.
    click(itemWithText("loginPad", "7"));
    QVERIFY(login->isEnabled());
    QCOMPARE(item("pinText")->property("text").toString(), "7");
    // Deleting the last digit returns to the placeholder and disables LOGIN again.
    click(itemWithText("loginPad", QString(QChar(0x2190))));
    QCOMPARE(item("pinText")->property("text").toString(), "Pin");
    QVERIFY(!login->isEnabled());
    click(login);
    QVERIFY(m_view->manager.pins.isEmpty());
}

// Nine digits are clicked in turn; the display keeps the first eight and the ninth click changes
// nothing.
void TestSettingsPages::loginTakesAtMostEightDigits()
{
    // A PIN has 4 to 8 digits: the ninth is not typed.
    m_view->manager.setScreen("Login");
    for (const char* digit : { "1", "2", "3", "4", "5", "6", "7", "8", "9" })
        click(itemWithText("loginPad", QString::fromLatin1(digit)));
    QCOMPARE(item("pinText")->property("text").toString(), "12345678");
    click(item("loginButton"));
    QCOMPARE(m_view->manager.pins, QStringList { "12345678" });
}

void TestSettingsPages::wrongPinClearsAndShakes()
{
    m_view->manager.setScreen("Login");
    // Three digits are enough to enable LOGIN and send the attempt; the manager's refusal of "987"
    // drives the rest.
    for (const char* digit : { "9", "8", "7" })
        click(itemWithText("loginPad", QString::fromLatin1(digit)));
    QCOMPARE(item("pinText")->property("text").toString(), "987");
    click(item("loginButton"));
    QCOMPARE(m_view->manager.pins, QStringList { "987" });
    // The refusal is observed through the captured log, as a line with the "[QML]" prefix.
    QVERIFY(m_warnings->contains("[QML] Settings access denied"));
    QCOMPARE(item("pinText")->property("text").toString(), "Pin");
    QVERIFY(!item("loginButton")->isEnabled());
    QVERIFY(object("loginShake")->property("running").toBool());
    QCOMPARE(m_view->manager.screen(), "Login");
    // Waiting for the shake to end keeps the animation from still running when cleanup tears the
    // view down.
    QTRY_VERIFY_WITH_TIMEOUT(!object("loginShake")->property("running").toBool(), 20000);
}

void TestSettingsPages::goodPinOpensSettings()
{
    m_view->manager.setScreen("Login");
    for (const char* digit : { "1", "2", "3", "4" })
        click(itemWithText("loginPad", QString::fromLatin1(digit)));
    click(item("loginButton"));
    // "1234" is the PIN this view's manager accepts, in contrast to "987" above.
    QCOMPARE(m_view->manager.pins, QStringList { "1234" });
    QVERIFY(m_warnings->contains("[QML] Settings access granted"));
    QCOMPARE(m_view->manager.screen(), "Settings");
    // Leaving the login page clears what was typed.
    QCOMPARE(item("pinText")->property("text").toString(), "Pin");
}

void TestSettingsPages::everyMenuEntryPushesItsPage_data()
{
    QTest::addColumn<int>("index");
    // One row per title, tagged by the title, so a failure names the page that caused it.
    for (int i = 0; i < titles.size(); ++i)
        QTest::newRow(qPrintable(titles.at(i))) << i;
}

void TestSettingsPages::everyMenuEntryPushesItsPage()
{
    QFETCH(int, index);
    m_view->manager.setScreen("Settings");
    QCOMPARE(item("settingsTitle")->property("text").toString(), "Settings");
    QVERIFY(!item("settingsBack")->isVisible());
    openEntry(index);
    QCOMPARE(item("settingsTitle")->property("text").toString(), titles.at(index));
    QVERIFY(stack()->property("currentItem").value<QQuickItem*>());
    // takeWarnings consumes what the page's loading logged, so a warning is reported against this
    // row and not again in cleanup.
    const QStringList warnings = m_warnings->takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));

    click(item("settingsBack"));
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 1);
    QCOMPARE(item("settingsTitle")->property("text").toString(), "Settings");

    // Leaving the screen with a page open starts at the menu next time.
    openEntry(index);
    // Switching to another screen and back must pop the stack to the menu; waitForStack covers the
    // pop transition.
    m_view->manager.setScreen("Busy");
    m_view->manager.setScreen("Settings");
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 1);
}

void TestSettingsPages::confirmation_data()
{
    // The header menu entry's objectName, the text of the button answered in the confirmation, and
    // the exact requests expected afterwards.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("restart, no") << "menuRestart"
                                 << "No" << QStringList();
    QTest::newRow("restart, yes") << "menuRestart"
                                  << "Yes" << QStringList { "exit" };
    QTest::newRow("reboot, no") << "menuReboot"
                                << "No" << QStringList();
    QTest::newRow("reboot, yes") << "menuReboot"
                                 << "Yes" << QStringList { "reboot" };
    QTest::newRow("shutdown, no") << "menuShutdown"
                                  << "No" << QStringList();
    QTest::newRow("shutdown, yes") << "menuShutdown"
                                   << "Yes" << QStringList { "shutdown" };
}

void TestSettingsPages::confirmation()
{
    QFETCH(QString, entry);
    QFETCH(QString, answer);
    QFETCH(QStringList, requests);
    m_view->manager.setScreen("Settings");
    click(item("settingsMenuButton"));
    // The menu opens with a transition: clicking an entry before "opened" is true would miss it.
    QTRY_VERIFY_WITH_TIMEOUT(object("headerMenu")->property("opened").toBool(), 20000);
    click(item(entry));
    QObject* confirmation = object("confirmation");
    QTRY_VERIFY_WITH_TIMEOUT(confirmation->property("opened").toBool(), 20000);
    // Nothing may be requested between the menu choice and the answer.
    QVERIFY(m_view->manager.requests.isEmpty());
    click(itemWithText(QString(), answer));
    QCOMPARE(m_view->manager.requests, requests);
    // Waiting until the dialog is hidden lets its closing transition finish before cleanup.
    QTRY_VERIFY_WITH_TIMEOUT(!confirmation->property("visible").toBool(), 20000);
}

void TestSettingsPages::logoutAtOnce()
{
    m_view->manager.setScreen("Settings");
    click(item("settingsMenuButton"));
    QTRY_VERIFY_WITH_TIMEOUT(object("headerMenu")->property("opened").toBool(), 20000);
    click(item("menuLogout"));
    // Logout asks nothing: the request is recorded straight from the menu click, and no
    // confirmation appears.
    QCOMPARE(m_view->manager.requests, QStringList { "logout" });
    QVERIFY(!object("confirmation")->property("visible").toBool());
}

void TestSettingsPages::keyboardPanelMissing()
{
    // The keyboard module is not installed here: its panel fails alone, with one warning, and the screen works.
    const QStringList keyboard = m_warnings->keyboardWarnings();
    // This binary links no keyboard plugin, so loading the panel yields exactly one keyboard
    // warning naming the missing module.
    QCOMPARE(keyboard.size(), 1);
    QVERIFY2(keyboard.first().contains("QtQuick.FreeVirtualKeyboard"), qPrintable(keyboard.first()));
    QCOMPARE(object("keyboardLoader")->property("status").toInt(), 3 /* Loader.Error */);
    m_view->manager.setScreen("Settings");
    QVERIFY(item("settingsMenu")->isVisible());
    openEntry(2);
    QVERIFY(item("ntpServerField")->isVisible());
    // Opening the Region page, whose field would use the panel, adds no further keyboard warning.
    QCOMPARE(m_warnings->keyboardWarnings().size(), 1);
}

// Collects the text of each visible QQuickText under root in pre-order; hidden subtrees are
// skipped whole.
static void visibleTexts(QQuickItem* root, QStringList& texts)
{
    if (!root->isVisible())
        return;
    if (root->inherits("QQuickText"))
        texts.append(root->property("text").toString());
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children)
        visibleTexts(child, texts);
}

void TestSettingsPages::terminalBoxesWhole()
{
    // Every box, border and all, inside the page's view: none cut off at the screen's edge.
    m_view->manager.setScreen("Settings");
    openEntry(0);
    // The view the boxes scroll in.
    QQuickItem* view = item("rfidBox");
    // Walks up from rfidBox to its nearest Flickable ancestor, which is the view the boxes scroll
    // in.
    while (view && !view->inherits("QQuickFlickable"))
        view = view->parentItem();
    QVERIFY(view);
    const auto sceneRect = [](QQuickItem* of) { return of->mapRectToScene(QRectF(0, 0, of->width(), of->height())); };
    for (const char* name : { "terminalBox", "dispenserBox", "barrierBox", "rfidBox" }) {
        QQuickItem* box = item(QLatin1String(name));
        QVERIFY2(box && box->isVisible(), name);
        // Containment is checked in scene coordinates, so a box reaching below the view's visible
        // bottom fails and reports both edges.
        QVERIFY2(sceneRect(view).contains(sceneRect(box)),
            qPrintable(QStringLiteral("%1 from %2 to %3, the view to %4")
                           .arg(QLatin1String(name))
                           .arg(sceneRect(box).top())
                           .arg(sceneRect(box).bottom())
                           .arg(sceneRect(view).bottom())));
    }

    // The reader's state by its name, not its number.
    m_view->terminal.rfid()->insert("state", 2);
    // The texts are read straight after the insert, so the state label must follow the value
    // without a wait.
    QStringList texts;
    visibleTexts(item("rfidBox"), texts);
    QVERIFY2(texts.contains("Searching") && !texts.contains("2"), qPrintable(texts.join('|')));
}

void TestSettingsPages::terminalConfigurationSave()
{
    m_view->manager.setScreen("Settings");
    openEntry(0);
    click(item("terminalConfigure"));
    waitForStack();
    QQuickItem* save = item("terminalConfigSave");
    // Save starts disabled, is enabled only while the switch differs from its loaded state, and is
    // disabled again after two toggles.
    QVERIFY(!save->isEnabled());
    click(item("showErrorDescSwitch"));
    QVERIFY(save->isEnabled());
    click(item("showErrorDescSwitch"));
    QVERIFY(!save->isEnabled());
    click(item("showErrorDescSwitch"));
    // Toggling writes nothing: the single write comes from Save.
    QVERIFY(m_view->manager.writes.isEmpty());
    QVERIFY(save->isEnabled());
    click(save);
    QCOMPARE(m_view->manager.writes, QStringList { "showErrorDesc=1" });
    // After saving, the configuration page pops back to the Terminal page at depth 2.
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 2);
    QCOMPARE(item("settingsTitle")->property("text").toString(), "Terminal");
}

void TestSettingsPages::regionWritesOnlyOnAChoice()
{
    MockClock* clock = m_view->terminal.clock();
    m_view->manager.setScreen("Settings");
    openEntry(2);
    // Opening reads the clock afresh and writes nothing back.
    QCOMPARE(clock->calls, QStringList { "refresh()" });
    QCOMPARE(clock->writes, QStringList());
    QCOMPARE(m_view->manager.language(), "en_US");
    QCOMPARE(item("timezoneChoice")->property("currentText").toString(), "Europe/Athens");
    QCOMPARE(item("localeChoice")->property("currentText").toString(), "en_US");
    QVERIFY(item("flagImage")->property("source").toString().endsWith("uk.svg"));

    // A zone the clock announces moves the choice without writing it.
    clock->answer("timezone", "UTC");
    QCOMPARE(item("timezoneChoice")->property("currentText").toString(), "UTC");
    QCOMPARE(clock->writes, QStringList());

    // A choice is written; the clock's answer comes later, and the choice follows it.
    QVERIFY(QMetaObject::invokeMethod(item("timezoneChoice"), "activated", Q_ARG(int, 1)));
    QCOMPARE(clock->writes, QStringList { "timezone=Europe/London" });
    clock->answer("timezone", "Europe/London");
    QCOMPARE(item("timezoneChoice")->property("currentText").toString(), "Europe/London");
    click(item("ntpEnabledSwitch"));
    // The switch writes its new value at once; the sync button is a call, not a write.
    QCOMPARE(clock->writes, (QStringList { "timezone=Europe/London", "ntpEnabled=false" }));
    click(item("ntpSyncButton"));
    QCOMPARE(clock->calls, (QStringList { "refresh()", "ntpSync()" }));

    // A zone list that comes after the page opened fills the choice.
    clock->answer("timezones", QStringList { "Africa/Abidjan", "Europe/London", "UTC" });
    QCOMPARE(item("timezoneChoice")->property("count").toInt(), 3);
    QCOMPARE(item("timezoneChoice")->property("currentText").toString(), "Europe/London");
    QCOMPARE(clock->writes.size(), 2);

    QQuickItem* languageName = item("languageName");
    QVERIFY(languageName);
    QCOMPARE(languageName->property("text").toString(), QLocale("en_US").nativeLanguageName());
    // Index 2 of the locale choice is el_GR. The language goes to the manager, and the flag
    // follows it.
    QVERIFY(QMetaObject::invokeMethod(item("localeChoice"), "activated", Q_ARG(int, 2)));
    QCOMPARE(m_view->manager.language(), "el_GR");
    QVERIFY(item("flagImage")->property("source").toString().endsWith("greece.svg"));
    // The language's own name follows the choice.
    QCOMPARE(languageName->property("text").toString(), QLocale("el_GR").nativeLanguageName());
}

void TestSettingsPages::ntpServerOutcome()
{
    MockClock* clock = m_view->terminal.clock();
    m_view->manager.setScreen("Settings");
    openEntry(2);
    QQuickItem* field = item("ntpServerField");
    QCOMPARE(field->property("text").toString(), "pool.ntp.org");

    // Refused at once: said so, and the field shows the server the clock keeps.
    field->setProperty("text", "ntp one;reboot");
    QVERIFY(QMetaObject::invokeMethod(field, "editingFinished"));
    // The write is recorded even for a value the clock then refuses; its kept value stays
    // pool.ntp.org, which is what the field shows again.
    QCOMPARE(clock->writes, QStringList { "ntpServer=ntp one;reboot" });
    QCOMPARE(clock->value("ntpServer").toString(), "pool.ntp.org");
    QVERIFY(item("ntpRefused")->isVisible());
    QCOMPARE(field->property("text").toString(), "pool.ntp.org");

    // The field follows the clock again.
    clock->answer("ntpServer", "time.example.org");
    QCOMPARE(field->property("text").toString(), "time.example.org");

    // Taken: nothing is said while the clock writes it, nor once it shows it.
    field->setProperty("text", "ntp1.example.org ntp2.example.org");
    // Two servers separated by a space are taken: no refusal note appears before the clock
    // answers.
    QVERIFY(QMetaObject::invokeMethod(field, "editingFinished"));
    QVERIFY(!item("ntpRefused")->isVisible());
    QCOMPARE(field->property("text").toString(), "ntp1.example.org ntp2.example.org");
    clock->answer("ntpServer", "ntp1.example.org ntp2.example.org");
    QVERIFY(!item("ntpRefused")->isVisible());
    QCOMPARE(field->property("text").toString(), "ntp1.example.org ntp2.example.org");

    // Taken, but the system did not write it: the clock announces the server it keeps when the change has ended.
    field->setProperty("text", "ntp3.example.org");
    QVERIFY(QMetaObject::invokeMethod(field, "editingFinished"));
    QVERIFY(!item("ntpRefused")->isVisible());
    // The clock announces its old value after this write, so the page shows the refusal note and
    // reverts the field to it.
    clock->answer("ntpServer", "ntp1.example.org ntp2.example.org");
    QVERIFY(item("ntpRefused")->isVisible());
    QCOMPARE(field->property("text").toString(), "ntp1.example.org ntp2.example.org");
    // Three writes for three editingFinished calls; the clock's answers add none.
    QCOMPARE(clock->writes.size(), 3);
}

void TestSettingsPages::displayBrightnessAndOffInterval()
{
    MockBoard& board = m_view->board;
    m_view->manager.setScreen("Settings");
    openEntry(4);
    QQuickItem* slider = item("brightnessSlider");
    QCOMPARE(slider->property("value").toInt(), 60);

    // The slider follows what the board announces (known once read, changed by a setting), writing nothing.
    board.brightness = 45;
    emit board.displayBrightnessChanged();
    QCOMPARE(slider->property("value").toInt(), 45);
    QVERIFY(board.writes.isEmpty());

    // Dragging writes nothing; the release writes the value once.
    QQuickWindow* window = m_view->window();
    // The press lands at 45% of the width and moves to 90% in five equal steps. Step 3, for
    // example, is at left + 0.6 × (right − left).
    const QPointF left = slider->mapToScene(QPointF(slider->width() * 0.45, slider->height() / 2));
    const QPointF right = slider->mapToScene(QPointF(slider->width() * 0.9, slider->height() / 2));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, left.toPoint());
    for (int step = 1; step <= 5; ++step)
        QTest::mouseMove(window, (left + (right - left) * step / 5).toPoint());
    QVERIFY(slider->property("pressed").toBool());
    QVERIFY(board.writes.isEmpty());
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, right.toPoint());
    QCOMPARE(board.writes.size(), 1);
    QVERIFY2(board.writes.first() > 45, qPrintable(QString::number(board.writes.first())));
    // The single write equals the slider's value at release, rounded, and it must be above the 45
    // it started from.
    QCOMPARE(board.writes.first(), qRound(slider->property("value").toReal()));
    // Still bound: a later change of the board moves it.
    board.brightness = 20;
    emit board.displayBrightnessChanged();
    QCOMPARE(slider->property("value").toInt(), 20);
    QCOMPARE(board.writes.size(), 1);

    // The spin box writes every value on the way.
    QQuickItem* spin = item("displayOffSpinBox");
    QCOMPARE(spin->property("value").toInt(), 3);
    QVERIFY(m_view->manager.writes.isEmpty());
    const QPointF centre = spin->mapToScene(QPointF(spin->width() / 2, spin->height() / 2));
    // Each 120 of angle delta is one wheel notch. Three up and one down from 3 pass through 4, 5,
    // 6 and 5, and every step is written.
    for (const int steps : { 1, 1, 1, -1 }) {
        // No pixel delta and no inversion are given, so the spin box steps by the angle delta
        // alone.
        QWheelEvent wheel(centre, window->mapToGlobal(centre.toPoint()), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(window, &wheel);
    }
    QCOMPARE(m_view->manager.writes,
        (QStringList { "displayOffMin=4", "displayOffMin=5", "displayOffMin=6", "displayOffMin=5" }));
    QCOMPARE(m_view->manager.displayOffMin(), 5);
    // A typed value is written when it is entered.
    QVERIFY(QMetaObject::invokeMethod(spin, "forceActiveFocus"));
    QTRY_VERIFY_WITH_TIMEOUT(spin->hasActiveFocus(), 20000);
    // Ctrl+A selects the shown value so that the typed 90 replaces the 5 rather than appending to
    // it.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_9);
    QTest::keyClick(window, Qt::Key_0);
    QTest::keyClick(window, Qt::Key_Return);
    QCOMPARE(m_view->manager.writes.last(), "displayOffMin=90");
    QCOMPARE(m_view->manager.displayOffMin(), 90);

    // Another opening shows what the board keeps, and writes nothing.
    click(item("settingsBack"));
    waitForStack();
    openEntry(4);
    // Reopening shows 20, the board's last announced value, and adds no write.
    QCOMPARE(item("brightnessSlider")->property("value").toInt(), 20);
    QCOMPARE(board.writes.size(), 1);
}

void TestSettingsPages::audioPlaysThenSetsTheVolume()
{
    MockObject& inspector = m_view->inspector;
    m_view->manager.setScreen("Settings");
    openEntry(3);
    QQuickItem* slider = item("audioVolumeSlider");
    // The volume slider stays disabled until audio is switched on.
    QVERIFY(!slider->isEnabled());
    click(item("audioEnabledSwitch"));
    QVERIFY(slider->isEnabled());
    QCOMPARE(slider->property("value").toInt(), 40);
    QVERIFY(inspector.calls.isEmpty());
    click(slider);
    // A click at the slider's centre plays the sound first and then sets the volume to 50. Both
    // are calls, so inspector.writes stays empty.
    QCOMPARE(
        inspector.calls, (QStringList { "audioPlay(/opt/orvo/prax-terminal-ui/Valid.wav)", "setAudioVolume(50)" }));
    QVERIFY(inspector.writes.isEmpty());
}

void TestSettingsPages::ethernetSave_data()
{
    QTest::addColumn<QString>("method");
    // The notice expected after Save, in the order the page reports it, or empty when Save should
    // succeed.
    QTest::addColumn<QStringList>("fields"); // address, mask, gateway, dns0, dns1
    QTest::addColumn<QString>("notice"); // empty: saved

    const QString a = "10.20.0.7";
    const QString m = "255.255.255.0";
    QTest::newRow("manual, all good") << "manual" << QStringList { a, m, "10.20.0.1", "1.1.1.1", "8.8.8.8" } << "";
    QTest::newRow("manual, only address and mask") << "manual" << QStringList { a, m, "", "", "" } << "";
    QTest::newRow("manual, no address") << "manual" << QStringList { "", m, "", "", "" }
                                        << "IPv4 address cannot be empty in 'manual' mode";
    // Both fields are wrong here, and the empty mask is the one reported, so emptiness is checked
    // before any address format.
    QTest::newRow("manual, no mask, bad address")
        << "manual" << QStringList { "10.20.0", "", "", "", "" } << "IPv4 netmask cannot be empty in 'manual' mode";
    QTest::newRow("manual, bad address") << "manual" << QStringList { "10.20.0.256", m, "", "", "" }
                                         << "IPv4 address is not a valid IP address";
    QTest::newRow("manual, bad mask") << "manual" << QStringList { a, "255.255.255", "", "", "" }
                                      << "IPv4 netmask is not a valid IP address";
    QTest::newRow("manual, bad gateway") << "manual" << QStringList { a, m, "10.20.0.x", "", "" }
                                         << "IPv4 gateway is not a valid IP address";
    // Both DNS entries are bad, and the first (#0) is the one reported.
    QTest::newRow("manual, bad first DNS")
        << "manual" << QStringList { a, m, "", "1.1.1", "bad" } << "IPv4 DNS #0 is not a valid IP address";
    QTest::newRow("manual, bad second DNS")
        << "manual" << QStringList { a, m, "", "", "8.8.8.8.8" } << "IPv4 DNS #1 is not a valid IP address";
    // In auto mode the fields are disabled and not validated: even "junk" as the mask is saved.
    QTest::newRow("auto saves what it holds") << "auto" << QStringList { "", "junk", "", "", "" } << "";
}

void TestSettingsPages::ethernetSave()
{
    QFETCH(QString, method);
    QFETCH(QStringList, fields);
    QFETCH(QString, notice);
    MockEthernet* ethernet = m_view->network.ethernet();
    // The method is inserted before the page opens, so the mode choice reads it on loading.
    ethernet->insert("method", method);
    m_view->manager.setScreen("Settings");
    openEntry(5);
    click(itemWithText("networkTabs", "Ethernet"));
    QTRY_VERIFY_WITH_TIMEOUT(item("ethernetConfigure")->isVisible(), 20000);
    // The swipe to the tab has settled when its rows stand at their margin.
    QTRY_COMPARE_WITH_TIMEOUT(item("ethernetRows")->mapToScene(QPointF()).x(), 30.0, 20000);
    click(item("ethernetConfigure"));
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 3);
    QCOMPARE(item("ethernetMode")->property("currentText").toString(), method);
    const QStringList names = { "ethernetAddress", "ethernetMask", "ethernetGateway", "ethernetDns0", "ethernetDns1" };
    for (int i = 0; i < names.size(); ++i) {
        // The fields are enabled only in manual mode. Their text is set directly rather than
        // typed.
        QCOMPARE(item(names.at(i))->isEnabled(), method == "manual");
        item(names.at(i))->setProperty("text", fields.at(i));
    }
    QVERIFY(ethernet->writes.isEmpty());
    click(item("ethernetSave"));
    MockIPv4* config = ethernet->config();
    if (notice.isEmpty()) {
        // On success, save() is called once, the config holds exactly the five strings, and the
        // page pops back to the Network page.
        QCOMPARE(ethernet->calls, QStringList { "save()" });
        QCOMPARE((QStringList { config->address, config->mask, config->gateway, config->dns0, config->dns1 }), fields);
        waitForStack();
        QCOMPARE(stack()->property("depth").toInt(), 2);
    } else {
        // On failure nothing is saved or copied into the config, the notice pop-up shows the
        // message, and the page stays at depth 3.
        QVERIFY(ethernet->calls.isEmpty());
        QVERIFY(config->address.isEmpty());
        QObject* popup = object("ethernetNotice");
        QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), 20000);
        QCOMPARE(popup->property("text").toString(), notice);
        QCOMPARE(stack()->property("depth").toInt(), 3);
    }
    // Neither path writes properties on the Ethernet object: values travel only through its config
    // and save().
    QVERIFY(ethernet->writes.isEmpty());
}

void TestSettingsPages::peripheralsCamerasAndTimes()
{
    QVariantMap front { { "type", "alpr1" }, { "status", "ON" } };
    QVariantMap container { { "type", "ccr1" }, { "status", "OFF" } };
    // One camera ON and one OFF, so before any trigger the box shows one "OK" and one "Error".
    m_view->terminal.cameras()->setCamerasIPsList({ front, container });
    // The loop changed a little less than a minute ago.
    m_view->terminal.loop()->insert("lastChange", QDateTime::currentDateTime().addMSecs(-59500));
    m_view->manager.setScreen("Settings");
    openEntry(1);
    QTRY_VERIFY_WITH_TIMEOUT(item("cameraDiagnostics"), WaitUntilDefaultMs);
    const auto texts = [this](const char* box) {
        QStringList found;
        visibleTexts(item(QLatin1String(box)), found);
        return found;
    };

    // Before any trigger each camera shows its own state; "Pending..." only while a trigger waits for its results.
    QStringList cameras = texts("cameraDiagnostics");
    QVERIFY2(cameras.contains("OK") && cameras.contains("Error") && !cameras.contains("Pending..."),
        qPrintable(cameras.join('|')));
    click(item("cameraTrigger"));
    // One trigger puts both cameras into "Pending...". A result for alpr1 clears only that camera,
    // leaving one pending.
    QCOMPARE(m_view->terminal.cameras()->triggers, 1);
    QTRY_COMPARE_WITH_TIMEOUT(texts("cameraDiagnostics").count("Pending..."), 2, WaitUntilDefaultMs);
    emit m_view->terminal.cameras()->diagnosticsTrigger("alpr1", "ON");
    QTRY_COMPARE_WITH_TIMEOUT(texts("cameraDiagnostics").count("Pending..."), 1, WaitUntilDefaultMs);

    // "Just now" grows older on screen.
    QVERIFY2(texts("loopDiagnostics").contains("Just now"), qPrintable(texts("loopDiagnostics").join('|')));
    // The loop's change is 59.5 s old at setup, so within the 20 s wait the label must move from
    // "Just now" to "1 min(s)".
    QTRY_VERIFY_WITH_TIMEOUT(texts("loopDiagnostics").contains("1 min(s)"), 20000);
}

void TestSettingsPages::diagnosticsRunAndStop()
{
    MockDiagnostics* diagnostics = m_view->manager.diagnostics();
    m_view->manager.setScreen("Settings");
    openEntry(1);
    click(item("diagnosticsNext"));
    QTRY_VERIFY_WITH_TIMEOUT(item("testButton_dispense"), 20000);
    // The dispense and discard buttons are on the second of two diagnostics pages.
    QCOMPARE(item("diagnosticsPageNumber")->property("text").toString(), "2 / 2");
    QQuickItem* dispense = item("testButton_dispense");
    QQuickItem* discard = item("testButton_acceptDispose");
    QCOMPARE(dispense->property("text").toString(), "Run Dispenser Test");
    QVERIFY(!item("testSuccess_dispense")->isVisible());

    click(dispense);
    // Running records "run dispense 1", switches the button to Stop, and shows the success label.
    QCOMPARE(diagnostics->requests, QStringList { "run dispense 1" });
    QCOMPARE(dispense->property("text").toString(), "Stop Dispenser Test");
    QVERIFY(item("testSuccess_dispense")->isVisible());
    diagnostics->testPercent = "50";
    // The percentage is read from testPercent when the progress signal arrives: "50" shows as
    // "Success : 50%".
    emit diagnostics->testProgress(MockDiagnostics::test("dispense"));
    QCOMPARE(item("testSuccess_dispense")->property("text").toString(), "Success : 50%");

    // A refused request of another row, and a remote test's end, leave the running row alone.
    click(discard);
    QCOMPARE(discard->property("text").toString(), "Stop Discard Test");
    // Discard's own finish resets only its button; the dispense finish carrying "remote-7" leaves
    // the running dispense row as it is.
    emit diagnostics->testFinished(MockDiagnostics::test("acceptDispose"));
    QCOMPARE(discard->property("text").toString(), "Run Discard Test");
    emit diagnostics->testFinished(MockDiagnostics::test("dispense", "remote-7"));
    QCOMPARE(dispense->property("text").toString(), "Stop Dispenser Test");

    click(dispense);
    // Stopping sends "cancel", but the button reads Stop until the matching testFinished arrives.
    QCOMPARE(diagnostics->requests, (QStringList { "run dispense 1", "run acceptDispose 1", "cancel" }));
    QCOMPARE(dispense->property("text").toString(), "Stop Dispenser Test");
    emit diagnostics->testFinished(MockDiagnostics::test("dispense"));
    QCOMPARE(dispense->property("text").toString(), "Run Dispenser Test");

    // The next test starts at its own 0, not at the last one's percentage.
    click(dispense);
    QCOMPARE(item("testSuccess_dispense")->property("text").toString(), "Success : 0%");
    // This stop and finish leave no test running when the dispenser is switched off below.
    click(dispense);
    emit diagnostics->testFinished(MockDiagnostics::test("dispense"));

    // Without an active dispenser only the discard test can run.
    m_view->terminal.dispenser()->insert("active", false);
    // The change is both stored and signalled by hand, so bindings reading it re-evaluate.
    emit m_view->terminal.dispenser()->valueChanged("active", false);
    QVERIFY(!dispense->isEnabled());
    QVERIFY(!item("testButton_acceptEject")->isEnabled());
    QVERIFY(discard->isEnabled());
}

// The text of a QR code in a picture, as zbarimg reads it once the picture is put on white.
static QString scanned(const QImage& picture)
{
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // Each failure returns a bracketed message instead of text, so the QCOMPARE against the
    // expected values prints the reason.
    if (zbarimg.isEmpty())
        return QStringLiteral("<zbarimg (zbar-tools) is missing>");
    // A 40-pixel white margin on each side: the 200×200 grab becomes a 280×280 page.
    QImage page(picture.size() + QSize(80, 80), QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        // The painter is ended by its scope before the page is saved, so the drawing is complete
        // in the file.
        QPainter painter(&page);
        painter.drawImage(40, 40, picture);
    }
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("qr.png"));
    // The temporary directory and the PNG are removed when `dir` leaves scope at return.
    if (!dir.isValid() || picture.isNull() || !page.save(png))
        return QStringLiteral("<picture not written>");
    QProcess zbar;
    // --raw prints only the decoded data, -q silences other messages, and -Sbinary keeps the bytes
    // unconverted.
    zbar.start(zbarimg, { QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), png });
    // A crash, a timeout after 60 s, or a non-zero exit is reported with zbarimg's error output.
    if (!zbar.waitForFinished(60000) || zbar.exitStatus() != QProcess::NormalExit || zbar.exitCode() != 0)
        return QStringLiteral("<not decoded: ") + QString::fromLocal8Bit(zbar.readAllStandardError()) + '>';
    // Trimming drops the line end that follows the decoded data.
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Collects the text of each visible item with objectName `name`, in pre-order, so repeated
// delegate headings come out in list order.
static void visibleNamed(QQuickItem* root, const QString& name, QStringList& texts)
{
    if (!root->isVisible())
        return;
    if (root->objectName() == name)
        texts.append(root->property("text").toString());
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children)
        visibleNamed(child, name, texts);
}

void TestSettingsPages::diagnosticsChecksAndReport()
{
    MockDiagnostics* diagnostics = m_view->manager.diagnostics();
    m_view->manager.setScreen("Settings");
    openEntry(1);
    click(item("diagnosticsNext"));
    QTRY_VERIFY_WITH_TIMEOUT(item("check_buzzer"), 20000);
    QObject* question = object("checkQuestion");

    click(item("check_buzzer"));
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), 20000);
    click(itemWithText(QString(), "No"));
    // Answering No for the buzzer records "ERROR" in diagnostics.
    QCOMPARE(diagnostics->buzzer, "ERROR");
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), 20000);

    // The speaker check plays the sound of the Audio page.
    click(item("check_speaker"));
    QCOMPARE(m_view->inspector.calls, QStringList { "audioPlay(/opt/orvo/prax-terminal-ui/Valid.wav)" });
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), 20000);
    click(itemWithText(QString(), "Yes"));
    QCOMPARE(diagnostics->speaker, "OK");
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), 20000);

    // The brightness as the board keeps it, and as it becomes known while the question is up.
    m_view->board.brightness = -1;
    click(item("check_lightSensor"));
    QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), 20000);
    QVERIFY(question->property("text").toString().endsWith("Brightness : -1%"));
    m_view->board.brightness = 60;
    emit m_view->board.displayBrightnessChanged();
    QVERIFY(question->property("text").toString().endsWith("Brightness : 60%"));
    click(itemWithText(QString(), "Yes"));
    QCOMPARE(diagnostics->lightSensor, "OK");
    QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), 20000);

    // A saved report is shown, and closing it leaves the diagnostics.
    click(item("finishButton"));
    QCOMPARE(diagnostics->requests, QStringList { "saveReport" });
    // The save result is emitted by hand with success and the message the pop-up shows.
    emit diagnostics->saveReportFinished(true, "Test report saved successfully:\n./TestReport_20261212_2200.txt");
    QObject* report = object("reportPopup");
    QTRY_VERIFY_WITH_TIMEOUT(report->property("opened").toBool(), 20000);
    QVERIFY(report->property("text").toString().startsWith("Test report saved successfully:"));
    // With the diagnostics' QR image of the report's values, in the pop-up's square.
    QSet<QObject*> seen;
    // The search starts at the pop-up's contentItem with its own fresh seen set, because a
    // pop-up's content is found through that property.
    auto* qr
        = qobject_cast<QQuickItem*>(findObject(report->property("contentItem").value<QObject*>(), "popupImage", seen));
    QVERIFY(qr);
    const QMetaProperty status = qr->metaObject()->property(qr->metaObject()->indexOfProperty("status"));
    // The status enum is compared by its key name through the meta-property, not by a number.
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray(status.enumerator().valueToKey(status.read(qr).toInt())), "Ready", 20000);
    QCOMPARE(qr->property("source").toUrl(), QUrl(diagnostics->generateQr()));
    QCOMPARE(qr->property("implicitWidth").toReal(), 200.0);
    // What a scanner reads off the item as the window draws it is the report's values.
    const QSharedPointer<QQuickItemGrabResult> grab = qr->grabToImage();
    QVERIFY(grab);
    QSignalSpy drawn(grab.data(), &QQuickItemGrabResult::ready);
    QVERIFY(drawn.wait(WaitUntilDefaultMs));
    QCOMPARE(grab->image().size(), QSize(200, 200));
    // The decoded text must equal the values in diagnostics->qr, so both the image and its drawn
    // size of 200×200 matter.
    QCOMPARE(scanned(grab->image()), diagnostics->qr);
    QMetaObject::invokeMethod(report, "close");
    waitForStack();
    // Closing the report leaves the diagnostics, and the stack returns to the menu.
    QTRY_COMPARE_WITH_TIMEOUT(stack()->property("depth").toInt(), 1, 20000);
}

// The diagnostics leave by themselves when their saved report has faded out; a logout may have taken them off the
// stack by then, and they have nowhere left to go.
void TestSettingsPages::leavingAsTheMenuResets()
{
    m_view->manager.setScreen("Settings");
    openEntry(1);
    click(item("diagnosticsNext"));
    QTRY_VERIFY_WITH_TIMEOUT(item("check_buzzer"), 20000);
    QObject* content = item("diagnosticsContent")->property("item").value<QObject*>();
    QVERIFY(content);
    QObject* settings = m_view->page("Settings")->property("item").value<QObject*>();
    QVERIFY(settings);
    // reset on the Settings page item takes the diagnostics off the stack first, then leave runs
    // as it would after the report faded. It must end at depth 1 with no warning for cleanup to
    // find.
    QMetaObject::invokeMethod(settings, "reset");
    QMetaObject::invokeMethod(content, "leave");
    waitForStack();
    QCOMPARE(stack()->property("depth").toInt(), 1);
}

void TestSettingsPages::eventLogFilters()
{
    MockEventLog& log = m_view->eventLog;
    QList<QObject*> events;
    const QList<QPair<QString, QString>> records = { { "Maintenance login", "2026-03-02" },
        { "Application started", "2026-03-02" }, { "Maintenance logout", "2026-03-01" } };
    for (const auto& record : records) {
        // Each event is parented to the log, so it is deleted with it.
        auto* event = new MockObject(&log);
        event->insert("name", record.first);
        event->insert("description", QString());
        event->insert("timestamp", QDateTime(QDate::fromString(record.second, Qt::ISODate), QTime(10, 0)));
        event->insert("day", record.second);
        events.append(event);
    }
    log.setEvents(events);
    m_view->manager.setScreen("Settings");
    openEntry(7);
    // One heading per day, above its first event.
    QStringList days;
    visibleNamed(item("eventList"), "eventDay", days);
    // Two events share 2026-03-02, yet only one heading appears for that day.
    QCOMPARE(days, (QStringList { "2026-03-02", "2026-03-01" }));
    // The page's own filters, as it shows them, whatever an earlier visit left in the log.
    QCOMPARE(log.filters, QStringList { "" });
    QCOMPARE(log.periods, QStringList { "All history" });
    item("eventSearch")->setProperty("text", "login");
    QCOMPARE(log.filters, (QStringList { "", "login" }));
    click(item("eventSearchClear"));
    // The clear button sets the filter back to empty, which is recorded as a third entry.
    QCOMPARE(log.filters, (QStringList { "", "login", "" }));
    QVERIFY(QMetaObject::invokeMethod(item("eventPeriod"), "activated", Q_ARG(int, 3)));
    // Emitting activated with index 3 selects "Today" as a user's choice would.
    QCOMPARE(log.periods, (QStringList { "All history", "Today" }));
}

QTEST_MAIN(TestSettingsPages)
#include "tst_settingspages.moc"
