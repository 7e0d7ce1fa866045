import QtQuick 2.15
import QtQuick.Layouts 1.15

// The plate of the passage and, at an exit lane, the container code, each with its caption in the current language
// and in English.
Item {
    id: area

    property string plateTypeLang1
    property string plateTypeLang2
    property bool plateVisible: true
    property real plateSize: 36
    property real captionSize: 16
    property real captionSizeEn: 13
    readonly property bool exitLane: terminal.type === "CARD_COLLECTION_MACHINE"

    width: parent ? parent.width : 0
    implicitHeight: row.y + row.height

    RowLayout {
        id: row
        objectName: "plateArea"
        y: 30
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 50
        visible: area.plateVisible

        Item {
            Layout.fillWidth: true
        }

        ColumnLayout {
            objectName: "plateColumn"
            Layout.preferredWidth: 320
            Layout.alignment: Qt.AlignTop
            spacing: 0

            Text {
                objectName: "plate"
                Layout.fillWidth: true
                Layout.preferredHeight: 45
                horizontalAlignment: Text.AlignHCenter
                text: manager.plate
                color: "#112D63"
                font.family: "DejaVu Sans"
                font.pointSize: area.plateSize
                font.bold: true
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 10
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: area.plateTypeLang1
                color: "#112D63"
                font.family: "DejaVu Sans"
                font.pointSize: area.captionSize
            }

            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                visible: area.plateTypeLang1 !== area.plateTypeLang2
                text: area.plateTypeLang2
                color: "#4c576b"
                opacity: 0.8
                font.family: "DejaVu Sans"
                font.pointSize: area.captionSizeEn
            }
        }

        ColumnLayout {
            objectName: "containerColumn"
            Layout.preferredWidth: 330
            Layout.alignment: Qt.AlignTop
            spacing: 0
            visible: area.exitLane

            Text {
                objectName: "container"
                Layout.fillWidth: true
                Layout.preferredHeight: 45
                horizontalAlignment: Text.AlignHCenter
                text: manager.container
                color: "#112D63"
                font.family: "DejaVu Sans"
                font.pointSize: area.plateSize
                font.bold: true
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 15
                horizontalAlignment: Text.AlignHCenter
                text: manager.dynTr + qsTr("Container Plate")
                color: "#112D63"
                font.family: "DejaVu Sans"
                font.pointSize: area.captionSize
            }

            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Container Plate"
                color: "#4c576b"
                opacity: 0.8
                font.family: "DejaVu Sans"
                font.pointSize: area.captionSizeEn
            }
        }

        Item {
            Layout.fillWidth: true
        }
    }
}
