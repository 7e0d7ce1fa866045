// The on-screen keyboard as the program uses it: the input-method plug-in chosen by its key, and the panel of
// QtQuick.FreeVirtualKeyboard in a window with text fields. A tap on a key types into the focused field and leaves
// the focus there; Enter ends the field's editing and hides the panel; numeric hints bring up the digit pad.

#include "keyboard/InputContext.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QtPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethod>
#include <QtGui/QScreen>
#include <QtGui/qpa/qplatforminputcontextfactory_p.h>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QtTest>

#include <memory>

// Brings in the statically linked plugin of that class name, so that Qt's plugin lookups can find
// it without searching the disk.
Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin)

namespace {

// Each data row picks one of these items by its objectName: three fields differ only in their
// input-method hints, and the button has strong focus so that forceActiveFocus can take the focus
// from a field.
const char windowQml[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.FreeVirtualKeyboard 1.0

Window {
    width: 800
    height: 600
    visible: true

    Column {
        TextField { objectName: "text"; width: 300 }
        TextField { objectName: "digits"; width: 300; inputMethodHints: Qt.ImhDigitsOnly }
        TextField { objectName: "formatted"; width: 300; inputMethodHints: Qt.ImhFormattedNumbersOnly }
        TextField { objectName: "prefer"; width: 300; inputMethodHints: Qt.ImhPreferNumbers }
        Button { objectName: "button"; text: "Save"; focusPolicy: Qt.StrongFocus }
    }

    InputPanel {
        objectName: "panel"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 250
    }
}
)";

// Holds every message above debug and info level that Qt reports during a test; cleanup fails the
// test if any were recorded.
struct WarningRecord
{
    // Qt may call a message handler from any thread, so the list is only touched under this lock.
    QMutex mutex;
    QStringList warnings;
    // The handler that was installed before ours, called after recording so that messages are
    // still printed.
    QtMessageHandler previous = nullptr;
};

WarningRecord& record()
{
    // Built on first use and never destroyed, so the handler can reach it at any time.
    static WarningRecord instance;
    return instance;
}

// Records warnings, critical and fatal messages, then passes every message, debug and info
// included, on to the previous handler.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        QMutexLocker lock(&record().mutex);
        record().warnings.append(text);
    }
    if (record().previous)
        record().previous(type, context, text);
}

// Searches depth first through the visual child items, not the QObject children, and returns the
// first match in pre-order, the item itself included; returns nullptr when nothing in the subtree
// has that name.
QQuickItem* findItem(QQuickItem* item, const QString& objectName)
{
    if (item->objectName() == objectName)
        return item;
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children) {
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

// Qt 5's offscreen platform never deletes its screens: pointers to them keep them reachable for the leak check.
const void* offscreenScreens[16];

} // namespace

// init builds a fresh engine and window before every test, and cleanup destroys them afterwards,
// so no focus, layout or typed text carries over from one test to the next.
class TestInputPanel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pluginLoadsByKey();
    void focusShowsPanel_data();
    void focusShowsPanel();
    void keysTypeIntoField_data();
    void keysTypeIntoField();
    void enterEndsEditingAndHides();
    void layoutFollowsHints_data();
    void layoutFollowsHints();
    void layoutFollowsFocusWhileShown();
    void staysDownUnderAnotherInputMethod();

private:
    QQuickItem* item(const QString& objectName) const;
    QQuickItem* panel() const { return item(QStringLiteral("panel")); }
    // Reads the QML property "active" of the panel, which the tests treat as "the panel is shown".
    bool panelActive() const { return panel()->property("active").toBool(); }
    // The key of the layout in view.
    QQuickItem* key(const QString& name) const;
    void focusField(QQuickItem* field);
    void tap(QQuickItem* key);

    // The window comes from a component of this engine and is always reset before it.
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
};

// Runs once: it demands the offscreen platform, keeps each screen and its platform handle in
// pairs, and installs the recording handler. The bound stops at eight pairs: with nine screens,
// kept is 16 at the ninth and 16 + 2 > 16 breaks.
void TestInputPanel::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    size_t kept = 0;
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (QScreen* screen : screens) {
        if (kept + 2 > sizeof offscreenScreens / sizeof offscreenScreens[0])
            break;
        offscreenScreens[kept++] = screen;
        offscreenScreens[kept++] = screen->handle();
    }
    record().previous = qInstallMessageHandler(recordMessage);
}

// The warnings are cleared first so that each test answers only for its own messages. The window
// must be active before any test starts, because focus, and with it the panel, follows the active
// window. The panel has to start hidden.
void TestInputPanel::init()
{
    {
        QMutexLocker lock(&record().mutex);
        record().warnings.clear();
    }
    m_engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(m_engine.get());
    // The file URL gives the in-memory QML a base for resolving relative URLs and for naming
    // errors.
    component.setData(windowQml, QUrl(QStringLiteral("file:///tst_inputpanel/Window.qml")));
    m_window.reset(qobject_cast<QQuickWindow*>(component.create()));
    QVERIFY2(m_window, qPrintable(component.errorString()));
    m_window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QVERIFY(panel());
    QVERIFY(!panelActive());
}

// Tears down the window, then the engine, then runs deferred deletes. Only after that are the
// warnings checked, so messages emitted while the window is destroyed also fail the test.
void TestInputPanel::cleanup()
{
    m_window.reset();
    m_engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The software scene graph frees the textures of a destroyed window at the end of the next frame of another.
    QQuickWindow flush;
    flush.resize(1, 1);
    flush.grabWindow();
    QMutexLocker lock(&record().mutex);
    QVERIFY2(record().warnings.isEmpty(), qPrintable(record().warnings.join('\n')));
}

// Searches the current window on every call, so pointers from an earlier test are never reused.
QQuickItem* TestInputPanel::item(const QString& objectName) const
{
    return findItem(m_window->contentItem(), objectName);
}

// Looks in the letter layout first, then the digit layout, and searches only the first one that is
// visible. A visible layout that lacks the key gives nullptr without trying the other, so on the
// digit pad "q" is nullptr.
QQuickItem* TestInputPanel::key(const QString& name) const
{
    for (const char* layout : { "letterLayout", "digitLayout" }) {
        QQuickItem* under = findItem(panel(), QLatin1String(layout));
        if (under && under->isVisible())
            return findItem(under, QStringLiteral("key_") + name);
    }
    return nullptr;
}

void TestInputPanel::focusField(QQuickItem* field)
{
    QVERIFY(field);
    field->forceActiveFocus();
    // Both waits allow 20 s, since focus and the panel follow through queued events and frames.
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(panelActive(), 20000);
}

void TestInputPanel::tap(QQuickItem* key)
{
    QVERIFY(key);
    QVERIFY(key->isVisible());
    // A layout that has just come into view is placed by its positioners at the next frame: until then its keys
    // overlap.
    for (QQuickItem* placed = key; placed; placed = placed->parentItem())
        QTRY_VERIFY_WITH_TIMEOUT(!QQuickTest::qIsPolishScheduled(placed), 20000);
    // The centre of the key in scene coordinates, which are the window's: a 60 by 40 key at scene
    // position (100, 400) is clicked at (130, 420).
    const QPoint centre = key->mapToScene(QPointF(key->width() / 2, key->height() / 2)).toPoint();
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
}

// Checks the key listing, the context the application is already using, a fresh instance made by
// key, and that an unknown key yields nothing.
void TestInputPanel::pluginLoadsByKey()
{
    QVERIFY(QPlatformInputContextFactory::keys().contains(QStringLiteral("freevirtualkeyboard")));
    // QT_IM_MODULE chose it for the application, as the program's start does.
    QVERIFY(keyboard::InputContext::active());
    QVERIFY(keyboard::InputContext::active()->isValid());

    // The factory's result is owned here and deleted at the end of the test.
    std::unique_ptr<QPlatformInputContext> created(QPlatformInputContextFactory::create("freevirtualkeyboard"));
    QVERIFY(qobject_cast<keyboard::InputContext*>(created.get()));
    QVERIFY(!QPlatformInputContextFactory::create("nokeyboard"));
}

void TestInputPanel::focusShowsPanel_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("byTap");

    // The first row gives the focus through code rather than a tap, to show that the focus alone
    // brings the panel up.
    QTest::newRow("text field, focus given") << "text" << false;
    QTest::newRow("text field, tapped") << "text" << true;
    QTest::newRow("digit field, tapped") << "digits" << true;
}

void TestInputPanel::focusShowsPanel()
{
    QFETCH(QString, field);
    QFETCH(bool, byTap);

    QQuickItem* input = item(field);
    QVERIFY(input);
    if (byTap)
        tap(input);
    else
        input->forceActiveFocus();
    QTRY_VERIFY_WITH_TIMEOUT(input->hasActiveFocus(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(panelActive(), 20000);
    QVERIFY(QGuiApplication::inputMethod()->isVisible());

    // A button taking the focus takes no text: the panel goes.
    QQuickItem* button = item(QStringLiteral("button"));
    button->forceActiveFocus();
    QVERIFY(button->hasActiveFocus());
    QTRY_VERIFY_WITH_TIMEOUT(!panelActive(), 20000);
    // Both the panel's own state and Qt's input-method visibility must agree.
    QVERIFY(!QGuiApplication::inputMethod()->isVisible());
}

// Worked row "backspace": a, b gives "ab", backspace gives "a", c gives "ac". In "digit pad", 1 9
// . 0 gives "19.0", backspace gives "19.", and then 2 : - gives "19.2:-".
void TestInputPanel::keysTypeIntoField_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("expected");

    QTest::newRow("letters and digits") << "text" << QStringList { "a", "b", "1", "0" } << "ab10";
    QTest::newRow("punctuation and space") << "text" << QStringList { "1", ".", "-", ":", "space", "z" } << "1.-: z";
    QTest::newRow("shift makes one capital") << "text" << QStringList { "shift", "q", "w" } << "Qw";
    QTest::newRow("shift twice is off") << "text" << QStringList { "shift", "shift", "q" } << "q";
    QTest::newRow("backspace") << "text" << QStringList { "a", "b", "backspace", "c" } << "ac";
    QTest::newRow("backspace on empty field") << "text" << QStringList { "backspace", "backspace", "x" } << "x";
    QTest::newRow("digit pad") << "digits" << QStringList { "1", "9", ".", "0", "backspace", "2", ":", "-" }
                               << "19.2:-";
    QTest::newRow("letters from the digit pad")
        << "prefer" << QStringList { "1", "letters", "m", "digits", "7" } << "1m7";
}

void TestInputPanel::keysTypeIntoField()
{
    QFETCH(QString, field);
    QFETCH(QStringList, keys);
    QFETCH(QString, expected);

    QQuickItem* input = item(field);
    focusField(input);
    // After every key the focus must still be on the field and the panel still up; the key's name
    // appears in the failure message.
    for (const QString& name : qAsConst(keys)) {
        tap(key(name));
        QVERIFY2(input->hasActiveFocus(), qPrintable(name));
        QCOMPARE(m_window->activeFocusItem(), input);
        QVERIFY2(panelActive(), qPrintable(name));
    }
    QCOMPARE(input->property("text").toString(), expected);
}

void TestInputPanel::enterEndsEditingAndHides()
{
    QQuickItem* input = item(QStringLiteral("text"));
    focusField(input);
    QSignalSpy accepted(input, SIGNAL(accepted()));
    QSignalSpy editingFinished(input, SIGNAL(editingFinished()));

    tap(key(QStringLiteral("n")));
    // A letter does not accept the field; only Enter may.
    QCOMPARE(accepted.count(), 0);
    tap(key(QStringLiteral("enter")));

    QCOMPARE(accepted.count(), 1);
    QCOMPARE(editingFinished.count(), 1);
    QVERIFY(!panelActive());
    QVERIFY(!QGuiApplication::inputMethod()->isVisible());
    // Enter types nothing and leaves the focus where it was.
    QCOMPARE(input->property("text").toString(), QStringLiteral("n"));
    QVERIFY(input->hasActiveFocus());

    // A tap on the field brings the panel back.
    tap(input);
    QTRY_VERIFY_WITH_TIMEOUT(panelActive(), 20000);
}

void TestInputPanel::layoutFollowsHints_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("digitPad");
    QTest::addColumn<bool>("lettersKey");

    // Digits-only and formatted-number fields get the digit pad with no way to letters; a field
    // that only prefers numbers gets the digit pad plus a key for letters.
    QTest::newRow("no hints") << "text" << false << false;
    QTest::newRow("digits only") << "digits" << true << false;
    QTest::newRow("formatted numbers only") << "formatted" << true << false;
    QTest::newRow("numbers preferred") << "prefer" << true << true;
}

void TestInputPanel::layoutFollowsHints()
{
    QFETCH(QString, field);
    QFETCH(bool, digitPad);
    QFETCH(bool, lettersKey);

    focusField(item(field));
    QQuickItem* digitLayout = findItem(panel(), QStringLiteral("digitLayout"));
    QQuickItem* letterLayout = findItem(panel(), QStringLiteral("letterLayout"));
    QVERIFY(digitLayout && letterLayout);
    QCOMPARE(digitLayout->isVisible(), digitPad);
    QCOMPARE(letterLayout->isVisible(), !digitPad);
    QCOMPARE(key(QStringLiteral("letters")) != nullptr, lettersKey);
    // Every pad has the keys the pages need.
    for (const char* name : { "0", "9", ".", "-", ":", "backspace", "enter" })
        QVERIFY2(key(QLatin1String(name)), name);
}

void TestInputPanel::layoutFollowsFocusWhileShown()
{
    focusField(item(QStringLiteral("digits")));
    // The digit pad is in view, so the letter key lookup comes back empty.
    QVERIFY(key(QStringLiteral("letters")) == nullptr && key(QStringLiteral("q")) == nullptr);

    QQuickItem* text = item(QStringLiteral("text"));
    // Tapping another field while the panel is up must switch to the letter layout without hiding
    // the panel.
    tap(text);
    QTRY_VERIFY_WITH_TIMEOUT(text->hasActiveFocus(), 20000);
    QVERIFY(panelActive());
    tap(key(QStringLiteral("q")));
    QCOMPARE(text->property("text").toString(), QStringLiteral("q"));
}

// The pages import the panel whatever the input method: under another one (or none) it loads without a warning,
// stays down and types nothing. Run by its own ctest entry without QT_IM_MODULE.
void TestInputPanel::staysDownUnderAnotherInputMethod()
{
    // Skipped when the keyboard is this run's input method; the test only means something under
    // another input method or none.
    if (keyboard::InputContext::active())
        QSKIP("the keyboard is this run's input method");
    QQuickItem* input = item(QStringLiteral("text"));
    tap(input);
    QTRY_VERIFY_WITH_TIMEOUT(input->hasActiveFocus(), 20000);
    QVERIFY(!panelActive());
    // key() also finds the layout's key while the panel is down, so the tap reaches it if the key
    // is visible.
    tap(key(QStringLiteral("a")));
    QCOMPARE(input->property("text").toString(), QString());
    QVERIFY(input->hasActiveFocus());
}

QTEST_MAIN(TestInputPanel)
#include "tst_inputpanel.moc"
