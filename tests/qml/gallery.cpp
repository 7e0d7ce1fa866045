// The screen gallery: the real window against mock context objects, every lane page at an entry and an exit lane,
// with and without a plate, in Greek and in English, each written to "<folder>/<language>-<lane>-<plate>-<screen>.png"
// at the window's 1024 x 600. Run it on an X server with OpenGL (scripts/gallery starts Xvfb): without one the
// shader effects are not drawn and the window cannot be grabbed.

#include "LaneView.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <cstdio>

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

    const QStringList problems = warnings.takeWarnings();
    if (!problems.isEmpty()) {
        std::fprintf(stderr, "gallery: the pages warned:\n%s\n", qPrintable(problems.join(QLatin1Char('\n'))));
        return 1;
    }
    std::printf("gallery: %d pages in %s\n", written, qPrintable(folder.absolutePath()));
    return 0;
}
