import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// A titled table of status rows with a lamp, as the maintenance and diagnostics pages show a device or a service.
Column {
    id: table

    property string serviceTitle
    property var serviceList: []
    property bool ledActive: false
    property color ledColor: Material.color(Material.Green)

    // Rows that are red when they show this status and green otherwise.
    readonly property var warningList: ({
            "Service": false,
            "Device Active": false,
            "Catridge Status": "empty",
            "Catridge Percent": 0,
            "Catridge Door Opened": true,
            "Jammed": true,
            "Device State": 5,
            "State": 3,
            "Reason": "Disconnected"
        })

    function shownValue(status) {
        if (serviceTitle !== "Camera")
            return status
        if (status === "ON")
            return "OK"
        if (status === "OFF")
            return "Error"
        return "Pending..."
    }

    function valueColor(title, shown) {
        if (serviceTitle === "Camera") {
            if (shown === "OK")
                return Material.color(Material.Green)
            return shown === "Pending..." ? Material.color(Material.Amber) : Material.color(Material.Red)
        }
        if (warningList.hasOwnProperty(title))
            // The statuses are compared as text, as the table shows them: false, 0, true, 5 and 3 turn a row red too.
            return String(shown) === String(warningList[title]) ? Material.color(Material.Red)
                                                                : Material.color(Material.Green)
        return shown === "Error" || shown === "Failed" ? Material.color(Material.Red) : Material.color(Material.Blue)
    }

    spacing: 4

    Item {
        width: table.width
        height: titleText.implicitHeight

        Text {
            id: titleText
            anchors.left: parent.left
            text: table.serviceTitle
            font.family: "DejaVu Sans"
            font.pixelSize: 15
            font.bold: true
        }

        Rectangle {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            radius: 8
            color: table.ledActive ? table.ledColor : "#D6D6D6"
        }
    }

    Repeater {
        model: table.serviceList

        Item {
            readonly property string title: modelData.title !== undefined ? String(modelData.title) : "No Title"
            // A row may name its status (a state's name for its number): the name is shown, the status colours it.
            readonly property bool named: modelData.name !== undefined
            readonly property var shown: named ? modelData.name : table.shownValue(modelData.status)

            width: table.width
            height: Math.max(rowTitle.implicitHeight, rowValue.implicitHeight)

            Text {
                id: rowTitle
                anchors.left: parent.left
                text: parent.title
                font.family: "DejaVu Sans"
                font.pixelSize: 13
            }

            Text {
                id: rowValue
                anchors.right: parent.right
                text: parent.shown === undefined ? "" : String(parent.shown)
                color: table.valueColor(parent.title, parent.named ? modelData.status : parent.shown)
                font.family: "DejaVu Sans"
                font.pixelSize: 13
            }
        }
    }
}
