import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// A heading and rows of a title and a value, the values of states and connectivity coloured.
Column {
    id: rows

    property string heading
    property var rowList: [] // { title, value }

    function valueColor(title, value) {
        if (title === "Connection State" || title === "State") {
            if (value === "Connected")
                return Material.color(Material.Green)
            return value === "Disconnected" ? Material.color(Material.Red) : Material.color(Material.Amber)
        }
        if (title === "Connectivity") {
            if (value === "Full")
                return Material.color(Material.Green)
            return value === "Portal" || value === "Limited" ? Material.color(Material.Amber)
                                                              : Material.color(Material.Red)
        }
        return Material.foreground
    }

    spacing: 6

    Label {
        text: rows.heading
        font.pixelSize: 22
        font.bold: true
    }

    Repeater {
        model: rows.rowList

        Item {
            width: rows.width
            height: 30

            Label {
                anchors.left: parent.left
                text: modelData.title
                font.pixelSize: 17
            }

            Label {
                anchors.right: parent.right
                text: modelData.value === undefined || modelData.value === null ? "" : String(modelData.value)
                color: rows.valueColor(modelData.title, text)
                font.pixelSize: 17
            }
        }
    }
}
