// The settings screen with the on-screen keyboard linked in and chosen as the input method, as the program runs it:
// the panel loads without a word, and it types into every text field of the maintenance pages, each in view above
// the raised panel with what it shows below it, and hides on Enter.

#include "LaneView.h"
#include "support/WaitUntil.h"

#include <QtCore/QtPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethod>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QtTest>

Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin)

class TestSettingsKeyboard : public LaneViewCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void panelLoadsWithoutWarning();
    void versionClearOfMenuAndKeyboard();
    void typesIntoEveryField_data();
    void typesIntoEveryField();

private:
    QQuickItem* item(const QString& name) const { return m_view->find(name); }
    QQuickItem* panel() const;
    bool panelActive() const { return panel()->property("active").toBool(); }
    QQuickItem* key(const QString& name) const;
    void click(QQuickItem* target);
    void waitForStack();
    void typeInto(QQuickItem* field, const QString& page);
};

// A visible item (a Text's parent rather than the Text) showing the text; an item is visible only where its parents
// are.
static QQuickItem* visibleWithText(QQuickItem* root, const QString& text)
{
    return LaneView::findFirst(root, [&text](const QQuickItem* each) {
        return each->isVisible() && each->property("text").toString() == text && !each->inherits("QQuickText");
    });
}

QQuickItem* TestSettingsKeyboard::panel() const
{
    QQuickItem* loader = item(QStringLiteral("keyboardLoader"));
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

QQuickItem* TestSettingsKeyboard::key(const QString& name) const
{
    for (const char* layout : { "letterLayout", "digitLayout" }) {
        QQuickItem* under = LaneView::find(panel(), QLatin1String(layout));
        if (under && under->isVisible())
            return LaneView::find(under, QStringLiteral("key_") + name);
    }
    return nullptr;
}

void TestSettingsKeyboard::click(QQuickItem* target)
{
    QVERIFY(target);
    QVERIFY2(target->isVisible(), qPrintable(target->objectName()));
    // A layout just shown is placed by its positioners at the next frame: until then its keys overlap.
    for (QQuickItem* placed = target; placed; placed = placed->parentItem())
        QTRY_VERIFY_WITH_TIMEOUT(!QQuickTest::qIsPolishScheduled(placed), 20000);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void TestSettingsKeyboard::waitForStack()
{
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("settingsStack"))->property("busy").toBool(), 20000);
}

void TestSettingsKeyboard::init()
{
    openView("en_US");
    // The Ethernet addresses take input only in manual mode.
    m_view->network.ethernet()->insert("method", "manual");
    QVERIFY(m_view->load());
    m_view->window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view->window(), WaitUntilDefaultMs));
}

void TestSettingsKeyboard::cleanup()
{
    m_view.reset();
    const QStringList warnings = m_warnings->takeWarnings() + m_warnings->keyboardWarnings();
    QStringList panelLines;
    for (const QString& line : m_warnings->lines()) {
        if (line.contains(QLatin1String("qrc:/freevirtualkeyboard/")))
            panelLines.append(line);
    }
    m_warnings.reset();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    QVERIFY2(panelLines.isEmpty(), qPrintable(panelLines.join('\n')));
}

void TestSettingsKeyboard::panelLoadsWithoutWarning()
{
    QQuickItem* loader = item(QStringLiteral("keyboardLoader"));
    QVERIFY(loader);
    QCOMPARE(loader->property("status").toInt(), 1 /* Loader.Ready */);
    QVERIFY(panel());
    QVERIFY(!panelActive());
    QVERIFY(m_warnings->keyboardWarnings().isEmpty());
    // A panel that is down is hidden: it neither sweeps across the pages when the screen opens nor takes their taps.
    m_view->manager.setScreen("Settings");
    QTRY_VERIFY_WITH_TIMEOUT(item("settingsMenu")->isVisible(), 20000);
    QVERIFY(!loader->isVisible());
    click(item("menuEntry2"));
    waitForStack();
    QCOMPARE(item("settingsStack")->property("depth").toInt(), 2);
}

void TestSettingsKeyboard::versionClearOfMenuAndKeyboard()
{
    const auto sceneRect = [](QQuickItem* of) { return of->mapRectToScene(QRectF(0, 0, of->width(), of->height())); };
    QQuickItem* version = item(QStringLiteral("version"));
    QVERIFY(version && version->isVisible());
    m_view->manager.setScreen("Settings");
    QTRY_VERIFY_WITH_TIMEOUT(item("settingsMenu")->isVisible(), WaitUntilDefaultMs);
    QVERIFY(version->isVisible());
    for (int entry = 0; entry < 8; ++entry) {
        QQuickItem* row = item(QStringLiteral("menuEntry%1").arg(entry));
        QVERIFY2(!sceneRect(version).intersects(sceneRect(row)), qPrintable(row->objectName()));
    }

    // Typing on the Region page: the keyboard's keys are clear of it too.
    click(item("menuEntry2"));
    waitForStack();
    QQuickItem* field = item("ntpServerField");
    QVERIFY(field);
    field->forceActiveFocus();
    QTRY_VERIFY_WITH_TIMEOUT(panelActive(), WaitUntilDefaultMs);
    QQuickItem* loader = item(QStringLiteral("keyboardLoader"));
    QTRY_COMPARE_WITH_TIMEOUT(loader->y(), item("settingsStack")->height() - loader->height(), WaitUntilDefaultMs);
    QQuickItem* enter = key(QStringLiteral("enter"));
    QVERIFY(enter);
    QVERIFY(!sceneRect(version).intersects(sceneRect(enter)));
    QVERIFY(!sceneRect(version).intersects(sceneRect(loader)));

    // Elsewhere in its corner.
    click(enter);
    QTRY_VERIFY_WITH_TIMEOUT(!panelActive(), WaitUntilDefaultMs);
    m_view->manager.setScreen("DispenseScreen");
    QTRY_COMPARE_WITH_TIMEOUT(sceneRect(version).bottom(), m_view->window()->height() - 10.0, WaitUntilDefaultMs);
    QCOMPARE(sceneRect(version).right(), m_view->window()->width() - 10.0);
}

void TestSettingsKeyboard::typesIntoEveryField_data()
{
    // The menu entry, what the technician taps on its page to reach the fields, and how many the page holds.
    QTest::addColumn<int>("entry");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("fields");

    QTest::newRow("Terminal") << 0 << QStringList() << 0;
    QTest::newRow("Terminal configuration") << 0 << QStringList { "terminalConfigure" } << 0;
    QTest::newRow("Diagnostics") << 1 << QStringList() << 0;
    QTest::newRow("Diagnostics, card tests") << 1 << QStringList { "diagnosticsNext" } << 3;
    QTest::newRow("Region") << 2 << QStringList() << 1;
    QTest::newRow("Audio") << 3 << QStringList() << 0;
    QTest::newRow("Display") << 4 << QStringList() << 1;
    QTest::newRow("Network") << 5 << QStringList() << 0;
    QTest::newRow("Ethernet configuration") << 5 << QStringList { "Ethernet", "ethernetConfigure" } << 5;
    QTest::newRow("Update") << 6 << QStringList() << 0;
    QTest::newRow("Event Log") << 7 << QStringList() << 1;
}

void TestSettingsKeyboard::typesIntoEveryField()
{
    QFETCH(int, entry);
    QFETCH(QStringList, steps);
    QFETCH(int, fields);

    m_view->manager.setScreen("Settings");
    click(item(QStringLiteral("menuEntry%1").arg(entry)));
    waitForStack();
    for (const QString& step : qAsConst(steps)) {
        if (step == QLatin1String("Ethernet")) {
            click(visibleWithText(item("networkTabs"), step));
            // The swipe to the tab has settled when its rows stand at their margin.
            QTRY_COMPARE_WITH_TIMEOUT(item("ethernetRows")->mapToScene(QPointF()).x(), 30.0, 20000);
        } else {
            click(item(step));
        }
        waitForStack();
    }
    QQuickItem* page = item("settingsStack")->property("currentItem").value<QQuickItem*>();
    QVERIFY(page);
    // Fields come and go with the page's layout: wait until the ones expected are in view.
    QList<QQuickItem*> inputs;
    const auto inView = [&] {
        inputs.clear();
        LaneView::textFields(page, inputs);
        return inputs.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(inView(), fields, 20000);
    for (QQuickItem* field : qAsConst(inputs)) {
        typeInto(field, QString::fromLatin1(QTest::currentDataTag()));
        if (QTest::currentTestFailed())
            return;
    }
    const QStringList warnings = m_warnings->takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestSettingsKeyboard::typeInto(QQuickItem* field, const QString& page)
{
    const QString name = page + QLatin1Char('/') + field->objectName() + QLatin1Char('/')
        + (field->parentItem() ? field->parentItem()->objectName() : QString());
    field->forceActiveFocus();
    QTRY_VERIFY2_WITH_TIMEOUT(field->hasActiveFocus(), qPrintable(name), WaitUntilDefaultMs);
    QTRY_VERIFY2_WITH_TIMEOUT(panelActive(), qPrintable(name), WaitUntilDefaultMs);
    QVERIFY(QGuiApplication::inputMethod()->isVisible());
    // The panel slides in: tap its keys where it comes to rest.
    QQuickItem* loader = item(QStringLiteral("keyboardLoader"));
    QQuickItem* stack = item(QStringLiteral("settingsStack"));
    QTRY_COMPARE_WITH_TIMEOUT(loader->y(), stack->height() - loader->height(), 20000);
    // The technician sees what is typed: the field whole between the tool bar and the raised keyboard.
    const auto sceneRect = [](QQuickItem* of) { return of->mapRectToScene(QRectF(0, 0, of->width(), of->height())); };
    const qreal pagesTop = stack->parentItem()->mapToScene(QPointF()).y();
    QTRY_VERIFY2_WITH_TIMEOUT(sceneRect(field).bottom() <= sceneRect(loader).top(),
        qPrintable(QStringLiteral("%1 at %2..%3, keyboard from %4")
                       .arg(name)
                       .arg(sceneRect(field).top())
                       .arg(sceneRect(field).bottom())
                       .arg(sceneRect(loader).top())),
        20000);
    QVERIFY2(sceneRect(field).top() >= pagesTop, qPrintable(name));
    // And what the field shows below it: a number field's range.
    if (QQuickItem* hint = field->parentItem() ? LaneView::find(field->parentItem(), "rangeHint") : nullptr) {
        QVERIFY2(hint->isVisible(), qPrintable(name));
        QTRY_VERIFY2_WITH_TIMEOUT(sceneRect(hint).bottom() <= sceneRect(loader).top(),
            qPrintable(QStringLiteral("%1's range at %2..%3, keyboard from %4")
                           .arg(name)
                           .arg(sceneRect(hint).top())
                           .arg(sceneRect(hint).bottom())
                           .arg(sceneRect(loader).top())),
            20000);
    }

    const QString before = field->property("text").toString();
    const int cursor = field->property("cursorPosition").toInt();
    // A number field gets the digit pad; a digit and a backspace are on both.
    const bool letters = key(QStringLiteral("a")) != nullptr;
    const QStringList keys
        = letters ? QStringList { "a", "1", ".", "backspace" } : QStringList { "1", "1", "backspace" };
    const QString typed = letters ? QStringLiteral("a1") : QStringLiteral("1");
    for (const QString& keyName : keys) {
        click(key(keyName));
        QVERIFY2(field->hasActiveFocus(), qPrintable(name + QLatin1Char(' ') + keyName));
    }
    QCOMPARE(field->property("text").toString(), QString(before).insert(cursor, typed));

    click(key(QStringLiteral("enter")));
    QTRY_VERIFY2_WITH_TIMEOUT(!panelActive(), qPrintable(name), WaitUntilDefaultMs);
    QVERIFY(!QGuiApplication::inputMethod()->isVisible());
    QTRY_VERIFY2_WITH_TIMEOUT(!loader->isVisible(), qPrintable(name), WaitUntilDefaultMs);
    QVERIFY(field->hasActiveFocus());
    // And the page back in its place.
    QTRY_COMPARE_WITH_TIMEOUT(stack->y(), 0.0, WaitUntilDefaultMs);
}

QTEST_MAIN(TestSettingsKeyboard)
#include "tst_settingskeyboard.moc"
