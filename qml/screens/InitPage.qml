import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// The terminal is not registered with the back office: what the installer needs to register it.
Item {
    id: page

    readonly property var ipv4: network && network.ethernet ? network.ethernet.ipv4 : null

    Column {
        id: heading
        y: 70
        width: parent.width
        spacing: 10

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: manager.dynTr + qsTr("Not Registered")
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pointSize: 32
            font.bold: true
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Not Registered"
            color: "#4c576b"
            opacity: 0.8
            font.family: "DejaVu Sans"
            font.pointSize: 27
        }
    }

    RowLayout {
        anchors.top: heading.bottom
        anchors.topMargin: 70
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 60

        Repeater {
            model: [
                { caption: "Device S/N", value: terminal.serialNum },
                { caption: "IP Address", value: page.ipv4 ? page.ipv4.address : "" },
                { caption: "Subnet Mask", value: page.ipv4 ? page.ipv4.mask : "" },
                { caption: "Gateway", value: page.ipv4 ? page.ipv4.gateway : "" }
            ]

            Column {
                spacing: 8

                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: modelData.caption
                    color: "#333333"
                    font.family: "DejaVu Sans"
                    font.pointSize: 14
                    font.bold: true
                }

                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: modelData.value
                    color: "#333333"
                    font.family: "DejaVu Sans"
                    font.pointSize: 14
                }
            }
        }
    }
}
