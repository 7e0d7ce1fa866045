/*
 * Runs the program's QML against the mocks. QmlWarnings installs a message handler that keeps
 * every message and sorts out the warnings naming files under qrc:/qml/. LaneView creates the
 * engine, registers the mocks as context properties with seeded values, loads main.qml and finds
 * items by objectName through the item tree. The order matters: prepareApplication runs once
 * before any view, openView creates the recorder before the view so construction messages are
 * caught, and closeView destroys the view before taking the warnings so teardown warnings are
 * counted too.
 */
#include "LaneView.h"

#include "qml/QmlResources.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtGui/QFont>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

namespace {

// Shared by the handler and every QmlWarnings; the mutex guards it because the handler can be
// called from any thread that logs.
struct WarningRecord
{
    QMutex mutex;
    QStringList warnings;
    QStringList keyboard;
    QStringList lines;
    QtMessageHandler previous = nullptr;
};

WarningRecord& record()
{
    static WarningRecord instance;
    return instance;
}

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    WarningRecord& r = record();
    {
        QMutexLocker lock(&r.mutex);
        r.lines.append(text);
        // Only warnings and worse that name a file under qrc:/qml/ count as page warnings; debug
        // and info lines, and messages from anywhere else, land in lines only. The keyboard
        // panel's messages about QtQuick.FreeVirtualKeyboard are kept apart, so a test can judge
        // them separately.
        if (type != QtDebugMsg && type != QtInfoMsg && text.contains(QLatin1String("qrc:/qml/"))) {
            if (text.contains(QLatin1String("qrc:/qml/screens/settings/KeyboardPanel.qml"))
                && text.contains(QLatin1String("QtQuick.FreeVirtualKeyboard")))
                r.keyboard.append(text);
            else
                r.warnings.append(text);
        }
    }
    // Forwarded after the lock is released, so a previous handler that logs again does not block
    // on the mutex.
    if (r.previous)
        r.previous(type, context, text);
}

} // namespace

QmlWarnings::QmlWarnings()
{
    // The record is static and outlives earlier instances, so it is emptied before the new handler
    // goes in.
    clear();
    record().previous = qInstallMessageHandler(recordMessage);
}

QmlWarnings::~QmlWarnings()
{
    qInstallMessageHandler(record().previous);
}

QStringList QmlWarnings::takeWarnings()
{
    QMutexLocker lock(&record().mutex);
    QStringList taken;
    // The swap empties warnings, so each warning is returned once; keyboard and lines keep theirs.
    taken.swap(record().warnings);
    return taken;
}

QStringList QmlWarnings::keyboardWarnings() const
{
    QMutexLocker lock(&record().mutex);
    return record().keyboard;
}

QStringList QmlWarnings::lines() const
{
    QMutexLocker lock(&record().mutex);
    return record().lines;
}

bool QmlWarnings::contains(const QString& text) const
{
    QMutexLocker lock(&record().mutex);
    for (const QString& line : qAsConst(record().lines)) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void QmlWarnings::clear()
{
    QMutexLocker lock(&record().mutex);
    record().warnings.clear();
    record().keyboard.clear();
    record().lines.clear();
}

// Qt 5's offscreen platform never deletes its screens. Pointers to them from here keep them (and what hangs off
// them) reachable, so that the leak checker reports the tests' own leaks only.
// A plain array: it has no destructor to run before the leak check at exit.
static const void* offscreenScreens[16];

void LaneView::prepareApplication()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        size_t kept = 0;
        for (QScreen* screen : screens) {
            // Each screen takes two slots, so at most 8 screens are kept in the 16 entries; one
            // screen fills slots 0 and 1.
            if (kept + 2 > sizeof offscreenScreens / sizeof offscreenScreens[0])
                break;
            offscreenScreens[kept++] = screen;
            offscreenScreens[kept++] = screen->handle();
        }
    }
    initQmlResources();
    // The style has to be chosen before any QML is loaded; the font comes from the resources, so
    // text does not depend on the fonts of the machine.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/qml/fonts/DejaVuSans.ttf"));
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
}

LaneView::LaneView()
    : m_engine(std::make_unique<QQmlApplicationEngine>())
{
    // As the program has it: the engine owns the provider.
    addImageProviders(*m_engine);
    // The context properties are set before load(), so main.qml's first bindings find every
    // object.
    QQmlContext* context = m_engine->rootContext();
    context->setContextProperty(QStringLiteral("manager"), &manager);
    context->setContextProperty(QStringLiteral("terminal"), &terminal);
    context->setContextProperty(QStringLiteral("network"), &network);
    context->setContextProperty(QStringLiteral("board"), &board);
    context->setContextProperty(QStringLiteral("inspector"), &inspector);
    context->setContextProperty(QStringLiteral("eventLogManager"), &eventLog);

    const auto fill = [](MockObject& object, const QVariantMap& values) {
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            object.insert(it.key(), it.value());
    };
    // Five minutes before construction, for the barrier's last change and the button's last press.
    const QDateTime changed = QDateTime::currentDateTime().addSecs(-300);
    fill(*terminal.barrier(),
        { { "manufacturer", "Magnetic" }, { "model", "MHTM MicroDrive" }, { "state", 1 }, { "stateString", "Ready" },
            { "reason", "" }, { "isOpen", false }, { "loopA", false }, { "loopB", false }, { "lastChange", changed } });
    fill(*terminal.dispenser(),
        { { "manufacturer", "Creator" }, { "model", "CRT-591" }, { "firmware", "1.2.0" }, { "software", "2.0.1" },
            { "cartridge", "full" }, { "active", true }, { "isJammed", false }, { "isDoorOpen", false },
            { "cardInMouth", false }, { "cardInRfid", false }, { "cartridgePercent", 85 } });
    fill(*terminal.rfid(),
        { { "uid", "04A1B2C3" }, { "manufacturer", "ACS" }, { "model", "ACR1281" }, { "firmware", "1.0" },
            { "software", "1.1" }, { "error", "" }, { "state", 2 }, { "activeCard", QVariant() }, { "active", true } });
    MockClock& clock = *terminal.clock();
    clock.answer("timezones", QStringList { "Europe/Athens", "Europe/London", "UTC" });
    clock.answer("timezone", "Europe/Athens");
    clock.answer("ntpServer", "pool.ntp.org");
    clock.answer("ntpEnabled", true);
    clock.answer("ntpSynced", true);
    // As the clock takes them: host names or addresses separated by single spaces.
    clock.acceptedServers = QStringLiteral("[A-Za-z0-9.-]+( [A-Za-z0-9.-]+)*");
    fill(*terminal.button(), { { "lastPress", changed } });
    fill(*terminal.loop(), { { "isOccupied", false }, { "lastChange", QDateTime() } });
    fill(*manager.update(),
        { { "status", "Up to date" }, { "current", "0.0.13" }, { "pending", "" }, { "progressPercent", 0 },
            { "progressMessage", "" } });
    fill(inspector, { { "audioVolume", 40 } });
    fill(network, { { "connectionState", "Connected" }, { "connectivity", "Full" }, { "hostname", "prax-lane-01" } });
    fill(*network.primaryConnection(), { { "type", "802-3-ethernet" }, { "interface", "eth0" } });
    fill(*network.ethernet(),
        { { "state", "Connected" }, { "reason", "" }, { "mac", "00:1B:21:3A:4F:10" }, { "interface", "eth0" },
            { "method", "auto" } });
}

LaneView::~LaneView()
{
    // The window and its bindings go before the objects they read.
    m_engine.reset();
    releaseDestroyedWindows();
}

void LaneView::releaseDestroyedWindows()
{
    // Runs the deferred deletions left by the engine's teardown now, not during a later test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // One frame of an empty window.
    if (QQuickWindow::sceneGraphBackend() == QLatin1String("software")) {
        QQuickWindow flush;
        flush.resize(1, 1);
        flush.grabWindow();
    }
}

bool LaneView::load()
{
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    const QList<QObject*> roots = m_engine->rootObjects();
    // The first root object has to be a QQuickWindow; otherwise m_window is null and every find()
    // returns null.
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!m_window)
        qWarning("LaneView: qrc:/qml/main.qml yields no window");
    return m_window != nullptr;
}

QQuickItem* LaneView::header() const
{
    return find(QStringLiteral("header"));
}

QQuickItem* LaneView::page(const QString& screen) const
{
    // Returns the loader whose objectName is the screen, searched only among the direct children
    // of "pages".
    QQuickItem* pages = find(QStringLiteral("pages"));
    if (!pages)
        return nullptr;
    const QList<QQuickItem*> loaders = pages->childItems();
    for (QQuickItem* loader : loaders) {
        if (loader->objectName() == screen)
            return loader;
    }
    return nullptr;
}

QQuickItem* LaneView::findFirst(QQuickItem* root, const std::function<bool(const QQuickItem*)>& matches)
{
    // Depth-first, the root before its children, so the first match in tree order wins.
    if (matches(root))
        return root;
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children) {
        if (QQuickItem* found = findFirst(child, matches))
            return found;
    }
    return nullptr;
}

// By the item tree, which holds the pages whatever their QObject parents.
static QQuickItem* findItem(QQuickItem* item, const QString& objectName)
{
    return LaneView::findFirst(
        item, [&objectName](const QQuickItem* each) { return each->objectName() == objectName; });
}

QQuickItem* LaneView::find(const QString& objectName) const
{
    return m_window ? findItem(m_window->contentItem(), objectName) : nullptr;
}

QQuickItem* LaneView::find(const QQuickItem* under, const QString& objectName)
{
    // findFirst takes a non-const item; the search itself changes nothing.
    return findItem(const_cast<QQuickItem*>(under), objectName);
}

QStringList LaneView::visibleTexts(const QQuickItem* item)
{
    QStringList texts;
    // A hidden item hides its whole subtree; the texts come in tree order, and empty ones are
    // skipped.
    if (!item || !item->isVisible())
        return texts;
    if (item->inherits("QQuickText")) {
        const QString text = item->property("text").toString();
        if (!text.isEmpty())
            texts.append(text);
    }
    const QList<QQuickItem*> children = item->childItems();
    for (const QQuickItem* child : children)
        texts += visibleTexts(child);
    return texts;
}

void LaneView::textFields(QQuickItem* root, QList<QQuickItem*>& found)
{
    if (!root->isVisible())
        return;
    // Any item derived from QQuickTextInput counts; a disabled field is left out, but its children
    // are still searched.
    if (root->inherits("QQuickTextInput") && root->isEnabled())
        found.append(root);
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children)
        textFields(child, found);
}

void LaneViewCase::initTestCase()
{
    LaneView::prepareApplication();
}

void LaneViewCase::openView(const QString& language)
{
    // The recorder comes first, so messages from building the engine and from setLanguage are
    // recorded.
    m_warnings = std::make_unique<QmlWarnings>();
    m_view = std::make_unique<LaneView>();
    m_view->manager.setLanguage(language);
}

QStringList LaneViewCase::closeView()
{
    // Destroying the view first lets warnings raised while the pages tear down reach the list
    // returned.
    m_view.reset();
    const QStringList warnings = m_warnings->takeWarnings();
    m_warnings.reset();
    return warnings;
}
