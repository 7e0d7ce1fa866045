#pragma once

#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>

class QQuickWindow;

// What the controller's window shows, frame by frame: each change of what a page shows is logged once it is on the
// screen ("Shown : ", a debug line of the controller), and pictured into the screenshot folder when there is one,
// numbered and named after the page's words. Made by the controller (GUIManager) once its window stands; the
// controller tells it of every change that may alter a page (changed) and says what the page shows (the text
// function, which also runs on the render thread while the GUI thread waits at a frame's synchronisation).
class ShownFrames : public QObject
{
    Q_OBJECT

public:
    // "<screen> | <its own words> | <plate> | <container>", as the controller composes it.
    using Text = std::function<QString()>;

    ShownFrames(QQuickWindow* window, Text text, QString screenshotFolder, QObject* parent = nullptr);

    // Something a page shows may have changed (any thread).
    void changed() { ++m_changes; }

private:
    // Render thread, GUI thread waiting: the text of the frame being synchronised.
    void onSynchronized();
    // Render thread: the frame is on the screen.
    void onSwapped();
    void onFrameShown(const QString& text);
    void saveScreenshot(const QString& text);

    QPointer<QQuickWindow> m_window;
    const Text m_text;
    const QString m_screenshotFolder;
    // The changes counted (GUI thread); the count and the text as last taken into the scene (render thread, while
    // the GUI thread waits), the text numbered at each change; the number last put on the screen; the text last
    // logged. The mutex guards the synchronised text and the number on the screen.
    std::atomic<quint64> m_changes { 1 };
    quint64 m_changesSynced = 0;
    QMutex m_mutex;
    QPair<quint64, QString> m_synced;
    quint64 m_swapped = 0;
    QString m_logged;
    // The number of the last screenshot; -1 until the folder has been looked at, the largest int once the window
    // could not be pictured.
    int m_screenshots = -1;
};
