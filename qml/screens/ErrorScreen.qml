import QtQuick 2.15
import "../controls"

// The passage failed: a fixed heading and, below it, the session's error text as the controller set it.
Item {
    MessageScreen {
        id: heading
        y: 30
        width: parent.width
        messageLang1: manager.dynTr + qsTr("Transaction error")
        messageLang2: "Transaction error"
        icon: "qrc:/qml/images/Icons/invalid.svg"
        iconSize: Qt.size(150, 150)
        iconColor: "#db4a37"
    }

    TextBox {
        objectName: "ErrorMessage"
        anchors.top: heading.bottom
        anchors.topMargin: 35
        anchors.left: parent.left
        anchors.right: parent.right
        leftMargin: 40
        rightMargin: 40
        text: manager.dynTr + manager.message
        textSize: 14
    }
}
