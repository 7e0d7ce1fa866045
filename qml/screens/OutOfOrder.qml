import QtQuick 2.15
import "../controls"

// The lane cannot serve: a fixed heading and the terminal's own reason, whatever message the controller holds.
Item {
    MessageScreen {
        id: heading
        y: 30
        width: parent.width
        messageLang1: manager.dynTr + qsTr("Out-of-order")
        messageLang2: "Out-of-order"
        icon: "qrc:/qml/images/Icons/warning.svg"
        iconSize: Qt.size(150, 150)
        iconColor: "#db4a37"
    }

    TextBox {
        objectName: "OutOfOrderMessage"
        anchors.top: heading.bottom
        anchors.topMargin: 35
        anchors.left: parent.left
        anchors.right: parent.right
        leftMargin: 40
        rightMargin: 40
        text: terminal.reason
        textSize: 20
    }
}
