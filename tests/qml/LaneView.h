#pragma once

// The real window ("qrc:/qml/main.qml") loaded against the mock context objects, as the tests and the screen gallery
// see it. QmlWarnings collects every warning that names the interface's files, which a test treats as a failure.

#include "LaneMocks.h"

#include <QtCore/QStringList>
#include <QtQml/QQmlApplicationEngine>

#include <functional>
#include <memory>

class QQuickItem;
class QQuickWindow;

class QmlWarnings
{
public:
    // Installs the message handler for the lifetime of this object; messages still reach the previous handler.
    QmlWarnings();
    ~QmlWarnings();
    QmlWarnings(const QmlWarnings&) = delete;
    QmlWarnings& operator=(const QmlWarnings&) = delete;

    // Warnings and errors that name "qrc:/qml/", taken out of the record. The settings screen's keyboard panel
    // cannot load where the keyboard module is not installed: that warning is expected, and kept apart.
    QStringList takeWarnings();
    QStringList keyboardWarnings() const;
    // Every line logged (console.log included), for the tests that fence on a line of the pages.
    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();
};

class LaneView
{
public:
    // Sets the style, registers the resources and the font; the application object must exist.
    static void prepareApplication();
    // Lets go of what windows destroyed before left behind: their items (deferred deletes) and the software scene
    // graph's textures of their images, which it deletes at the end of a next frame that never comes otherwise.
    static void releaseDestroyedWindows();

    // The mocks start with the values of a working lane (devices, clock, network, update), as the gallery shows them.
    LaneView();
    ~LaneView();
    LaneView(const LaneView&) = delete;
    LaneView& operator=(const LaneView&) = delete;

    // Loads the window; false (with the reason logged) when it yields no window.
    bool load();

    MockManager manager;
    MockTerminal terminal;
    MockNetwork network;
    MockBoard board;
    MockObject inspector;
    MockEventLog eventLog;

    QQmlEngine* engine() const { return m_engine.get(); }
    QQuickWindow* window() const { return m_window; }
    QQuickItem* header() const;
    // The loader of a screen, by its name.
    QQuickItem* page(const QString& screen) const;
    QQuickItem* find(const QString& objectName) const;
    static QQuickItem* find(const QQuickItem* under, const QString& objectName);
    // The first item of the tree under root (root included, parents before children) that matches.
    static QQuickItem* findFirst(QQuickItem* root, const std::function<bool(const QQuickItem*)>& matches);
    // The non-empty texts of the visible Text items under an item, in the order of the item tree.
    static QStringList visibleTexts(const QQuickItem* item);
    // The visible, enabled text inputs under an item (a TextField is one), in the order of the item tree.
    static void textFields(QQuickItem* root, QList<QQuickItem*>& found);

private:
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
};

// The ground of a page test file: the application prepared once; for each test function a fresh view, watched for
// the interface's warnings from before it is made until it is gone.
class LaneViewCase : public QObject
{
    Q_OBJECT

protected:
    // A fresh view in the language, not yet loaded.
    void openView(const QString& language);
    // Destroys the view; the warnings it printed.
    QStringList closeView();

    std::unique_ptr<QmlWarnings> m_warnings;
    std::unique_ptr<LaneView> m_view;

protected slots:
    // Prepares the application; a test that needs more before its first function calls it from its own.
    void initTestCase();
};
