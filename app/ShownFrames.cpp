#include "app/ShownFrames.h"

#include "common/ComponentLog.h"

#include <QDir>
#include <QImage>
#include <QMetaObject>
#include <QMutexLocker>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

// The lines are the controller's.
const ComponentLog Log(QStringLiteral("[GUIManager] "));

// "Please collect your card" gives "Please-collect-your-card": ASCII letters and digits, at most 40 characters.
QString fileNamePart(const QString& text)
{
    QString part;
    bool gap = false;
    for (const QChar c : text) {
        if (c.unicode() < 0x80 && c.isLetterOrNumber()) {
            if (gap && !part.isEmpty())
                part += QLatin1Char('-');
            part += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    part.truncate(40);
    while (part.endsWith(QLatin1Char('-')))
        part.chop(1);
    return part;
}

} // namespace

ShownFrames::ShownFrames(QQuickWindow* window, Text text, QString screenshotFolder, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_text(std::move(text))
    , m_screenshotFolder(std::move(screenshotFolder))
{
    // A frame shows what the scene took at its synchronisation, not what the properties say when the frame is
    // reported: the text is taken there, while the GUI thread waits, and only for a line that is let through or a
    // screenshot.
    connect(window, &QQuickWindow::afterSynchronizing, this, &ShownFrames::onSynchronized, Qt::DirectConnection);
    connect(window, &QQuickWindow::frameSwapped, this, &ShownFrames::onSwapped, Qt::DirectConnection);
}

void ShownFrames::onSynchronized()
{
    const quint64 changes = m_changes;
    if (changes == m_changesSynced)
        return;
    m_changesSynced = changes;
    if (!Log.category().isDebugEnabled() && m_screenshotFolder.isEmpty())
        return;
    const QString text = m_text();
    QMutexLocker lock(&m_mutex);
    if (text != m_synced.second)
        m_synced = { m_synced.first + 1, text };
}

void ShownFrames::onSwapped()
{
    QMutexLocker lock(&m_mutex);
    if (m_synced.first == m_swapped)
        return;
    m_swapped = m_synced.first;
    QMetaObject::invokeMethod(
        this, [this, text = m_synced.second] { onFrameShown(text); }, Qt::QueuedConnection);
}

void ShownFrames::onFrameShown(const QString& text)
{
    // The same words again, after a change that never reached the screen: the same frame.
    if (text == m_logged)
        return;
    m_logged = text;
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Shown : ") + text;
    if (!m_screenshotFolder.isEmpty())
        saveScreenshot(text);
}

void ShownFrames::saveScreenshot(const QString& text)
{
    // The window is pictured as it stands now: that is the frame's picture only while it still shows these words. A
    // page gone already is left without one; the next frame has its own.
    if (!m_window || text != m_text() || m_screenshots == std::numeric_limits<int>::max())
        return;
    const QDir folder(m_screenshotFolder);
    if (m_screenshots < 0) {
        // Numbered on from the pictures of an earlier start in the same folder.
        m_screenshots = 0;
        folder.mkpath(QStringLiteral("."));
        static const QRegularExpression numbered(QStringLiteral("^(\\d{1,6})-"));
        const QStringList names = folder.entryList({ QStringLiteral("*.png") }, QDir::Files);
        for (const QString& name : names) {
            const QRegularExpressionMatch match = numbered.match(name);
            if (match.hasMatch())
                m_screenshots = std::max(m_screenshots, match.captured(1).toInt());
        }
    }
    QStringList parts;
    const QStringList shown = text.split(QStringLiteral(" | "));
    for (const QString& part : shown) {
        const QString name = fileNamePart(part);
        if (!name.isEmpty())
            parts.append(name);
    }
    const QString file = folder.filePath(
        QStringLiteral("%1-%2.png").arg(++m_screenshots, 3, 10, QLatin1Char('0')).arg(parts.join(QLatin1Char('-'))));
    const QImage image = m_window->grabWindow();
    if (image.isNull()) {
        // Offscreen, for one: no picture will come, and one line says so.
        Log.warning(QStringLiteral("WARN: The window cannot be pictured : no screenshots"));
        m_screenshots = std::numeric_limits<int>::max();
        return;
    }
    if (!image.save(file)) {
        Log.warning(QStringLiteral("WARN: Cannot write screenshot : ") + file);
        return;
    }
    qCDebug(Log.category()).noquote() << Log.prefix() + QStringLiteral("Screenshot : ") + file;
}
