import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The terminal's stored settings: Save writes the switch only when it differs from the stored value.
Item {
    id: page

    ColumnLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: 30
        width: parent.width * 0.6
        spacing: 20

        RowLayout {
            Label {
                Layout.fillWidth: true
                text: "Show Error Description"
                font.pixelSize: 20
            }
            Switch {
                id: showErrorDesc
                objectName: "showErrorDescSwitch"
                checked: manager.showErrorDesc

                // Only when held: a tool tip fading out after a tap would swallow the next tap.
                ToolTip {
                    delay: 800
                    visible: showErrorDesc.pressed
                    text: "If enabled, a full error description will\nbe displayed in the 'Out-of-Order' screen\n"
                          + "instead of just an error code."
                }
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 40

            Button {
                objectName: "terminalConfigBack"
                text: "Back"
                Layout.preferredWidth: 150
                onClicked: page.StackView.view.pop()
            }
            Button {
                objectName: "terminalConfigSave"
                text: "Save"
                highlighted: true
                Layout.preferredWidth: 150
                enabled: showErrorDesc.checked !== manager.showErrorDesc
                onClicked: {
                    manager.showErrorDesc = showErrorDesc.checked
                    page.StackView.view.pop()
                }
            }
        }
    }
}
