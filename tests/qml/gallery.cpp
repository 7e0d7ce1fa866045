// The screen gallery: the real window against mock context objects, every lane page at an entry and an exit lane,
// with and without a plate, in Greek and in English, each written to "<folder>/<language>-<lane>-<plate>-<screen>.png"
// at the window's 1024 x 600. Run it on an X server with OpenGL (scripts/gallery starts Xvfb): without one the
// shader effects are not drawn and the window cannot be grabbed.

#include "LaneView.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QtPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QInputMethod>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <cstdio>

// The on-screen keyboard, as the program links it: every settings page with text fields is shown once more with it
// up under each of them.
Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin)

namespace {

struct Page
{
    const char* screen;
    // The controller's message on this page, as it sets it (empty: the page shows none of its own).
    const char* entryMessage;
    const char* exitMessage;
};

const Page pages[] = {
    { "DispenseScreen", "", "" },
    { "CollectScreen", "", "" },
    { "Busy", "Please wait", "Please wait" },
    { "Success", "Please collect your card", "Thank you" },
    { "ErrorScreen", "", "" },
    { "OutOfOrder", "", "" },
    { "InitPage", "", "" },
};

// The settings screen's pages in menu order, with the page a Configure button opens, if any.
struct SettingsPage
{
    const char* file;
    bool configuration;
};

const SettingsPage settingsPages[] = {
    { "Terminal", true },
    { "Diagnostics", false },
    { "Region", false },
    { "Audio", false },
    { "Display", false },
    { "Network", true },
    { "Update", false },
    { "EventLog", false },
};

// An image of one colour is what a failed grab gives.
bool blank(const QImage& image)
{
    if (image.isNull())
        return true;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (image.pixel(x, y) != first)
                return false;
        }
    }
    return true;
}

bool save(QQuickWindow* window, const QDir& folder, const QString& name)
{
    const QImage image = window->grabWindow();
    if (blank(image)) {
        std::fprintf(stderr, "gallery: %s came out blank\n", qPrintable(name));
        return false;
    }
    if (!image.save(folder.filePath(name))) {
        std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(folder.filePath(name)));
        return false;
    }
    return true;
}

// Waits for the settings stack's transition to end.
bool settle(QQuickItem* stack)
{
    return QTest::qWaitFor([stack] { return !stack->property("busy").toBool(); }, 5000);
}

// The page with the keyboard up under each of its text fields in turn, as "settings-<shot>-Keyboard<n>.png" from 1;
// the keyboard is down again afterwards. Returns how many were written, or -1.
int keyboardShots(LaneView& view, const QDir& folder, QQuickItem* page, const QString& shot)
{
    QQuickItem* loader = view.find(QStringLiteral("keyboardLoader"));
    QQuickItem* stack = view.find(QStringLiteral("settingsStack"));
    if (!loader || !loader->property("item").value<QQuickItem*>()) {
        std::fprintf(stderr, "gallery: the keyboard did not load on the %s page\n", qPrintable(shot));
        return -1;
    }
    QList<QQuickItem*> fields;
    LaneView::textFields(page, fields);
    int written = 0;
    for (QQuickItem* field : qAsConst(fields)) {
        field->forceActiveFocus();
        // Up, with the page lifted as far as the field needs.
        qreal lastLift = -1;
        const bool up = QTest::qWaitFor(
            [&] {
                const bool rested = loader->isVisible()
                    && qFuzzyCompare(loader->y() + loader->height(), stack->height()) && stack->y() == lastLift;
                lastLift = stack->y();
                return rested;
            },
            5000);
        if (!up) {
            std::fprintf(stderr, "gallery: the keyboard never came up on the %s page\n", qPrintable(shot));
            return -1;
        }
        // The grab polishes first: the layout just shown has placed its keys.
        if (!save(view.window(), folder, QStringLiteral("settings-%1-Keyboard%2.png").arg(shot).arg(++written)))
            return -1;
        // The focus away first: a spin box gives it straight back to its field, which raises the keyboard again.
        view.window()->contentItem()->forceActiveFocus();
        QGuiApplication::inputMethod()->hide();
        if (!QTest::qWaitFor([loader, stack] { return !loader->isVisible() && stack->y() == 0; }, 5000)) {
            std::fprintf(stderr, "gallery: the keyboard stayed up on the %s page (at %g, the page at %g)\n",
                qPrintable(shot), loader->y(), stack->y());
            return -1;
        }
    }
    return written;
}

// The login, the settings menu and every settings page, in English, as "settings-<page>.png".
int writeSettings(LaneView& view, const QDir& folder)
{
    view.manager.setLanguage(QStringLiteral("en_US"));
    QList<QObject*> events;
    const QDateTime now = QDateTime::currentDateTime();
    const struct
    {
        const char* name;
        const char* description;
        int minutesAgo;
    } records[] = {
        { "Maintenance login", "User ID : 1\nFirst name : Maria\nLast name : Papadopoulou", 5 },
        { "Application started", "", 90 },
        { "Maintenance logout", "Date : yesterday", 60 * 26 },
    };
    for (const auto& record : records) {
        auto* event = new MockObject(&view.eventLog);
        const QDateTime timestamp = now.addSecs(-60 * record.minutesAgo);
        event->insert(QStringLiteral("name"), QString::fromUtf8(record.name));
        event->insert(QStringLiteral("description"), QString::fromUtf8(record.description));
        event->insert(QStringLiteral("timestamp"), timestamp);
        event->insert(QStringLiteral("day"), timestamp.date().toString(Qt::ISODate));
        events.append(event);
    }
    view.eventLog.setEvents(events);
    int written = 0;
    view.manager.setScreen(QStringLiteral("Login"));
    if (!save(view.window(), folder, QStringLiteral("settings-Login.png")))
        return -1;
    ++written;
    view.manager.setScreen(QStringLiteral("Settings"));
    QQuickItem* settings = view.page(QStringLiteral("Settings"))->property("item").value<QQuickItem*>();
    QQuickItem* stack = view.find(QStringLiteral("settingsStack"));
    if (!settings || !stack) {
        std::fprintf(stderr, "gallery: the settings screen did not load\n");
        return -1;
    }
    if (!save(view.window(), folder, QStringLiteral("settings-Menu.png")))
        return -1;
    ++written;
    int index = 0;
    for (const SettingsPage& page : settingsPages) {
        QMetaObject::invokeMethod(settings, "openEntry", Q_ARG(QVariant, index++));
        if (!settle(stack))
            return -1;
        QQuickItem* current = stack->property("currentItem").value<QQuickItem*>();
        QStringList shots = { QString::fromLatin1(page.file) };
        if (qstrcmp(page.file, "Diagnostics") == 0)
            shots.append(QStringLiteral("Diagnostics-2"));
        for (const QString& shot : shots) {
            if (shot == QLatin1String("Diagnostics-2")) {
                current->setProperty("pageIndex", 1);
                QTest::qWait(100);
            }
            if (!save(view.window(), folder, QStringLiteral("settings-%1.png").arg(shot)))
                return -1;
            ++written;
            const int typed = keyboardShots(view, folder, current, shot);
            if (typed < 0)
                return -1;
            written += typed;
        }
        if (qstrcmp(page.file, "Diagnostics") == 0) {
            // The saved report, with the QR code of its values.
            emit view.manager.diagnostics()->saveReportFinished(
                true, QStringLiteral("Test report saved successfully:\n./TestReport_20261212_2200.txt"));
            QObject* report = current->findChild<QObject*>(QStringLiteral("reportPopup"));
            if (!report || !QTest::qWaitFor([report] { return report->property("opened").toBool(); }, 5000)) {
                std::fprintf(stderr, "gallery: the diagnostics report did not open\n");
                return -1;
            }
            if (!save(view.window(), folder, QStringLiteral("settings-Diagnostics-Report.png")))
                return -1;
            ++written;
            QMetaObject::invokeMethod(report, "close");
            const QPointer<QObject> closing = report;
            if (!QTest::qWaitFor([closing] { return !closing || !closing->property("visible").toBool(); }, 20000)) {
                std::fprintf(stderr, "gallery: the diagnostics report did not close\n");
                return -1;
            }
        }
        if (page.configuration) {
            QMetaObject::invokeMethod(current, "openConfiguration");
            if (!settle(stack))
                return -1;
            const QString shot = QStringLiteral("%1Config").arg(QString::fromLatin1(page.file));
            if (!save(view.window(), folder, QStringLiteral("settings-%1.png").arg(shot)))
                return -1;
            ++written;
            const int typed = keyboardShots(view, folder, stack->property("currentItem").value<QQuickItem*>(), shot);
            if (typed < 0)
                return -1;
            written += typed;
        }
        QMetaObject::invokeMethod(settings, "reset");
        if (!settle(stack))
            return -1;
    }
    return written;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationVersion(QStringLiteral("0.0.13-8-z98i6riv"));
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", qPrintable(arguments.value(0)));
        return 2;
    }
    const QDir folder(arguments.at(1));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "gallery: cannot create %s\n", qPrintable(folder.absolutePath()));
        return 1;
    }

    LaneView::prepareApplication();
    QmlWarnings warnings;
    LaneView view;
    view.terminal.setSerialNum(QStringLiteral("PRX-000123"));
    view.terminal.setReason(QStringLiteral("Barrier not connected"));
    MockIPv4* ipv4 = view.network.ethernet()->ipv4();
    ipv4->address = QStringLiteral("10.20.0.7");
    ipv4->mask = QStringLiteral("255.255.255.0");
    ipv4->gateway = QStringLiteral("10.20.0.1");
    // The Ethernet configuration's addresses take input in manual mode only.
    view.network.ethernet()->insert(QStringLiteral("method"), QStringLiteral("manual"));
    view.manager.setLanguage(QStringLiteral("el_GR"));
    if (!view.load())
        return 1;
    if (!QTest::qWaitForWindowExposed(view.window(), 10000)) {
        std::fprintf(stderr, "gallery: the window was never shown\n");
        return 1;
    }

    int written = 0;
    for (const char* language : { "el_GR", "en_US" }) {
        view.manager.setLanguage(QString::fromLatin1(language));
        for (const bool exit : { false, true }) {
            view.terminal.setType(QString::fromLatin1(exit ? MockTerminal::exitLane : MockTerminal::entryLane));
            for (const bool withPlate : { true, false }) {
                view.manager.setPlate(withPlate ? QStringLiteral("ΙΚΑ1234") : QString());
                view.manager.setContainer(withPlate && exit ? QStringLiteral("MSCU1234565") : QString());
                for (const Page& page : pages) {
                    if (qstrcmp(page.screen, "ErrorScreen") == 0) {
                        // A session's error text comes as it is, beside the English line of the last message.
                        view.manager.setMessage(QStringLiteral("Card could not be read"));
                    } else {
                        view.manager.showMessage(exit ? page.exitMessage : page.entryMessage);
                    }
                    view.manager.setScreen(QString::fromLatin1(page.screen));
                    const QImage image = view.window()->grabWindow();
                    const QString name = QStringLiteral("%1-%2-%3-%4.png")
                                             .arg(QString::fromLatin1(language), exit ? "exit" : "entry",
                                                 withPlate ? "plate" : "noplate", QString::fromLatin1(page.screen));
                    if (blank(image)) {
                        std::fprintf(stderr, "gallery: %s came out blank\n", qPrintable(name));
                        return 1;
                    }
                    if (!image.save(folder.filePath(name))) {
                        std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(folder.filePath(name)));
                        return 1;
                    }
                    ++written;
                }
            }
        }
    }

    const int settingsWritten = writeSettings(view, folder);
    if (settingsWritten < 0)
        return 1;
    written += settingsWritten;

    const QStringList problems = warnings.takeWarnings() + warnings.keyboardWarnings();
    if (!problems.isEmpty()) {
        std::fprintf(stderr, "gallery: the pages warned:\n%s\n", qPrintable(problems.join(QLatin1Char('\n'))));
        return 1;
    }
    std::printf("gallery: %d pages in %s\n", written, qPrintable(folder.absolutePath()));
    return 0;
}
