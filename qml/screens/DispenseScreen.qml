import QtQuick 2.15
import "../controls"

// Entry lane at rest: the driver presses the button to have a card issued.
Item {
    Plate {
        plateTypeLang1: manager.dynTr + qsTr("Front License Plate")
        plateTypeLang2: "Front License Plate"
    }

    MessageScreen {
        y: 240
        width: parent.width
        iconTop: false
        messageLang1: manager.dynTr + qsTr("Press button to issue card")
        messageLang2: "Press button to issue card"
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}
