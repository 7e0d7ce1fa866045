import QtQuick 2.15
import "../../controls"

// The maintenance login, as a plain page until the PIN form comes: the way back is the clock's gesture again.
Item {
    Column {
        anchors.centerIn: parent
        spacing: 20

        ImageBox {
            width: 300
            icon: "qrc:/qml/images/Icons/lock.svg"
            iconSize: Qt.size(60, 60)
        }

        TextBox {
            width: 300
            text: manager.dynTr + qsTr("Pin")
            textSize: 20
        }

        TextBox {
            width: 300
            text: manager.dynTr + qsTr("LOGIN")
            textSize: 24
            textBold: true
            textLetterSpacing: 2.2
            textColor: "#8f8f8f"
        }
    }
}
