import QtQuick 2.15
import QtQuick.FreeVirtualKeyboard 1.0

// The on-screen keyboard in a file of its own, so that the settings screen still works where the keyboard module
// cannot be loaded.
InputPanel {
}
