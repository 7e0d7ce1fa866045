#include "keyboard/InputContext.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QInputMethodQueryEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformintegration.h>

namespace keyboard {

InputContext::InputContext() = default;

InputContext::~InputContext() = default;

InputContext* InputContext::active()
{
    QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
    return integration ? qobject_cast<InputContext*>(integration->inputContext()) : nullptr;
}

// Qt's text fields ask for the panel when they take the focus, which can come before the focus object reaches
// setFocusObject: the request is granted as it comes, and a focus that then lands on no text field hides it again.
void InputContext::showInputPanel()
{
    setVisible(true);
}

void InputContext::hideInputPanel()
{
    setVisible(false);
}

void InputContext::setFocusObject(QObject* object)
{
    m_focusObject = object;
    readFocusObject();
}

void InputContext::update(Qt::InputMethodQueries queries)
{
    if (queries & (Qt::ImHints | Qt::ImEnabled))
        readFocusObject();
}

void InputContext::readFocusObject()
{
    bool enabled = false;
    Qt::InputMethodHints hints = Qt::ImhNone;
    if (m_focusObject) {
        QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints);
        QCoreApplication::sendEvent(m_focusObject, &query);
        enabled = query.value(Qt::ImEnabled).toBool();
        if (enabled)
            hints = Qt::InputMethodHints(query.value(Qt::ImHints).toInt());
    }
    if (hints != m_hints) {
        m_hints = hints;
        emit inputMethodHintsChanged();
    }
    if (!enabled)
        setVisible(false);
}

void InputContext::setVisible(bool visible)
{
    if (visible == m_visible)
        return;
    m_visible = visible;
    emit inputPanelVisibleChanged();
    emitInputPanelVisibleChanged();
}

void InputContext::sendText(const QString& text)
{
    for (const QChar c : text) {
        // Qt's key codes of the printable Latin-1 characters are their upper-case code points.
        const int key = c.unicode() < 0x80 ? int(c.toUpper().unicode()) : int(Qt::Key_unknown);
        sendKeyClick(key, QString(c));
    }
}

void InputContext::sendKey(int key)
{
    QString text;
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        text = QStringLiteral("\r");
    sendKeyClick(key, text);
}

void InputContext::sendKeyClick(int key, const QString& text)
{
    // Checked before each event: the press can move the focus or end the focused object.
    if (!m_focusObject)
        return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(m_focusObject, &press);
    if (!m_focusObject)
        return;
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(m_focusObject, &release);
}

} // namespace keyboard
