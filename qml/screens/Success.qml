import QtQuick 2.15
import "../controls"

// The passage went through: the controller's message under a tick, the plate always shown.
Item {
    Plate {
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
    }

    MessageScreen {
        y: 180
        width: parent.width
        messageLang1: manager.dynTr + manager.message
        messageLang2: manager.messageTr
        icon: "qrc:/qml/images/Icons/valid.svg"
        iconSize: Qt.size(130, 130)
        iconColor: "#41b987"
    }
}
