import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// The lane's peripherals: barrier, driver's button, cameras and vehicle loop, each in a box framed by its state.
Item {
    id: page

    readonly property var barrier: terminal.barrier
    readonly property var button: terminal.button
    readonly property var loop: terminal.loop
    property var cameraResults: ({})
    // "Pending..." only between a trigger and its results; before any, each camera's own status.
    property bool cameraTriggered: false

    // Now, as the "since" texts read it: moved on every few seconds, so that "Just now" grows older on screen.
    property double now: Date.now()

    Timer {
        interval: 5000
        repeat: true
        running: page.visible
        triggeredOnStart: true
        onTriggered: page.now = Date.now()
    }

    // How long ago, in words; "No change" for a time never set.
    function since(time) {
        if (!time || isNaN(time.getTime()))
            return "No change"
        var seconds = (page.now - time.getTime()) / 1000
        if (seconds < 60)
            return "Just now"
        if (seconds < 3600)
            return Math.round(seconds / 60) + " min(s)"
        if (seconds < 86400)
            return Math.round(seconds / 3600) + " hour(s)"
        return Qt.formatDateTime(time, "dd/MM/yyyy hh:mm")
    }

    function frameColor(status) {
        if (status === undefined || status === "")
            return "#D6D6D6"
        if (status === "OK" || status === "Ready")
            return Material.color(Material.Green)
        if (status === "ERROR" || status === "Failed" || status === "Error")
            return Material.color(Material.Red)
        return Material.color(Material.Amber)
    }

    function cameraName(name) {
        return name === "alpr1" ? "ALPR Front" : name === "alpr2" ? "ALPR Back" : name
    }

    Connections {
        target: terminal.cameras
        function onDiagnosticsTrigger(type, res) {
            var results = Object.assign({}, page.cameraResults)
            results[type] = res
            page.cameraResults = results
        }
    }

    component Box: Rectangle {
        property alias serviceTitle: table.serviceTitle
        property alias serviceList: table.serviceList
        property string status
        default property alias extra: more.data
        radius: 12
        color: "#FFFFFF"
        border.width: 3
        border.color: page.frameColor(status)
        height: table.implicitHeight + more.childrenRect.height + 40

        CustomBubbleTable {
            id: table
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 15
        }

        Item {
            id: more
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: table.bottom
            anchors.margins: 15
        }
    }

    Grid {
        id: boxes
        x: 15
        y: 15
        columns: 2
        spacing: 15
        readonly property real boxWidth: (page.width - 30 - spacing) / 2

        Box {
            objectName: "barrierDiagnostics"
            width: boxes.boxWidth
            serviceTitle: "Barrier"
            status: page.barrier ? String(page.barrier.stateString) : ""
            serviceList: [
                { title: "Status", status: page.barrier ? page.barrier.stateString : "" },
                { title: "Opened", status: page.barrier ? String(page.barrier.isOpen) : "" },
                { title: "Last Changed", status: page.since(page.barrier ? page.barrier.lastChange : null) }
            ]
        }

        Box {
            objectName: "buttonDiagnostics"
            width: boxes.boxWidth
            serviceTitle: "Button"
            status: "OK"
            serviceList: [{ title: "Last Press", status: page.since(page.button ? page.button.lastPress : null) }]

            Button {
                property bool held: false
                text: held ? "Unpress" : "Press"
                onClicked: held = !held
            }
        }

        Box {
            objectName: "cameraDiagnostics"
            width: boxes.boxWidth
            serviceTitle: "Camera"
            status: "OK"

            Button {
                objectName: "cameraTrigger"
                text: "Trigger"
                onClicked: {
                    page.cameraResults = ({})
                    page.cameraTriggered = true
                    terminal.cameras.cameraDiagnosticsTrigger()
                }
            }

            serviceList: {
                var list = []
                var cameras = window.cameraList
                for (var i = 0; i < cameras.length; ++i) {
                    var name = cameras[i].type !== undefined ? cameras[i].type : String(cameras[i])
                    var status = page.cameraTriggered ? page.cameraResults[name] : cameras[i].status
                    list.push({ title: page.cameraName(name), status: status })
                }
                return list
            }
        }

        Box {
            objectName: "loopDiagnostics"
            width: boxes.boxWidth
            serviceTitle: "Magnetic Loop"
            status: "OK"
            serviceList: [
                { title: "Occupied", status: page.loop ? String(page.loop.isOccupied) : "" },
                { title: "Last Change", status: page.since(page.loop ? page.loop.lastChange : null) }
            ]

            Button {
                property bool engaged: false
                text: engaged ? "Disengage" : "Engage"
                onClicked: engaged = !engaged
            }
        }
    }
}
