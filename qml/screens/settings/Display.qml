import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// Brightness, cursor, theme and the display-off interval. The slider follows the brightness the board keeps (read
// at its first use, and after each change it makes) and writes only when the technician lets it go.
Item {
    id: page

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 6

        SettingRow {
            title: "Brightness Mode"
            ComboBox {
                id: mode
                Layout.preferredWidth: 250
                model: ["manual"]
            }
        }

        SettingRow {
            title: "Display Brightness"
            enabled: mode.currentText === "manual"
            Label {
                text: Math.round(brightness.position * 100) + "%"
                font.pixelSize: 18
            }
        }

        Slider {
            id: brightness
            objectName: "brightnessSlider"
            Layout.fillWidth: true
            enabled: mode.currentText === "manual"
            from: 0
            to: 100
            stepSize: 1
            value: board.displayBrightness
            onPressedChanged: {
                if (!pressed)
                    board.displayBrightness = Math.round(value)
            }
        }

        SettingRow {
            title: "Show Cursor"
            Switch {
                objectName: "showCursorSwitch"
                checked: manager.showCursor
                onToggled: manager.showCursor = checked
            }
        }

        SettingRow {
            title: "Dark Theme"
            Switch {
                objectName: "darkThemeSwitch"
                readonly property var window: page.Window.window
                checked: window ? window.Material.theme === Material.Dark : false
                onToggled: {
                    if (!window)
                        return
                    if (checked) {
                        console.log("[QML] Switching to dark theme")
                        window.Material.theme = Material.Dark
                    } else {
                        console.log("[QML] Switching to light theme")
                        window.Material.theme = Material.Light
                    }
                }
            }
        }

        SettingRow {
            title: "Display OFF (min)"
            CustomSpinBox {
                id: displayOff
                objectName: "displayOffSpinBox"
                valueFrom: 0
                valueTo: 86400
                currentValue: manager.displayOffMin
                onValueModified: manager.displayOffMin = value

                ToolTip {
                    delay: 800
                    visible: displayOff.activeFocus
                    text: "The interval, in minutes, after which \nthe display will turn off , if in Out-\n"
                          + "of-Order or Out-of-Service state."
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
