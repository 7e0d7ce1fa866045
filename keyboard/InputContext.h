#pragma once

#include <QtCore/QPointer>
#include <QtGui/qpa/qplatforminputcontext.h>

namespace keyboard {

// The input method of the on-screen keyboard. Qt's platform integration creates and owns it at start when
// QT_IM_MODULE names "freevirtualkeyboard". It follows the object with the focus: its input-method hints choose the
// panel's layout, and a move of the focus to something that takes no text hides the panel. The panel's keys reach
// the focused object as key events sent by this context, so the panel itself never takes the focus. The QML side
// reads it as the singleton InputContext of QtQuick.FreeVirtualKeyboard.Private.
class InputContext : public QPlatformInputContext
{
    Q_OBJECT
    Q_PROPERTY(int inputMethodHints READ inputMethodHints NOTIFY inputMethodHintsChanged)
    Q_PROPERTY(bool inputPanelVisible READ isInputPanelVisible NOTIFY inputPanelVisibleChanged)

public:
    InputContext();
    ~InputContext() override;

    // The application's input context when it is this keyboard's, else nullptr.
    static InputContext* active();

    bool isValid() const override { return true; }
    void showInputPanel() override;
    void hideInputPanel() override;
    bool isInputPanelVisible() const override { return m_visible; }
    void setFocusObject(QObject* object) override;
    void update(Qt::InputMethodQueries queries) override;

    int inputMethodHints() const { return static_cast<int>(m_hints); }

    // Types text into the focused object, one key press and release per character.
    Q_INVOKABLE void sendText(const QString& text);
    // A key without text of its own (Qt.Key_Backspace, Qt.Key_Return), pressed and released.
    Q_INVOKABLE void sendKey(int key);

signals:
    void inputMethodHintsChanged();
    void inputPanelVisibleChanged();

private:
    void setVisible(bool visible);
    // Reads the focused object's hints again; hides the panel when it no longer takes text.
    void readFocusObject();
    void sendKeyClick(int key, const QString& text);

    QPointer<QObject> m_focusObject;
    Qt::InputMethodHints m_hints = Qt::ImhNone;
    bool m_visible = false;
};

} // namespace keyboard
