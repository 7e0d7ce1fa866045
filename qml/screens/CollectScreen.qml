import QtQuick 2.15
import "../controls"

// Exit lane at rest: the driver inserts the card; the plate area adds the container code at an exit lane.
Item {
    Plate {
        plateTypeLang1: manager.dynTr + qsTr("Rear License Plate")
        plateTypeLang2: "Rear License Plate"
    }

    MessageScreen {
        y: 240
        width: parent.width
        iconTop: false
        messageLang1: manager.dynTr + qsTr("Insert your card")
        messageLang2: "Insert your card"
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}
