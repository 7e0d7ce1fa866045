import QtQuick 2.15
import QtQuick.Controls 2.15
import "../controls"

// The lane is working: the controller's message under the plate (or alone in the middle) and a spinner.
Item {
    id: page

    Plate {
        id: plate
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
        plateVisible: manager.plate !== ""
    }

    Column {
        id: column
        objectName: "busyMessage"
        width: parent.width
        y: plate.plateVisible ? 210 : (page.height - height) / 2
        spacing: 30

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: manager.dynTr + manager.message
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pointSize: 30
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            visible: manager.messageTr !== manager.message
            text: manager.messageTr
            color: "#4c576b"
            opacity: 0.8
            font.family: "DejaVu Sans"
            font.pointSize: 25
        }

        BusyIndicator {
            id: indicator
            objectName: "busyIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(page.width, page.height) / 5
            height: width
            running: page.visible

            // A turning arc of its own: it draws the same with every scene graph and in a grabbed picture.
            contentItem: ImageBox {
                icon: "qrc:/qml/images/Icons/busy.svg"
                iconSize: Qt.size(indicator.width, indicator.height)
                iconColor: "#009FDF"
                visible: indicator.running

                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 1200
                    loops: Animation.Infinite
                    running: indicator.running
                }
            }
        }
    }
}
