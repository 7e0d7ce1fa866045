import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// The terminal's identity and its devices, each in a box whose border tells whether the device works.
Item {
    id: page

    function openConfiguration() {
        page.StackView.view.push("qrc:/qml/screens/settings/TerminalConfig.qml")
    }

    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    readonly property var barrier: terminal.barrier
    // The clients expose no status text: it comes from whether the device is active and from its error.
    readonly property string dispenserStatus: dispenser && dispenser.active ? "online" : "offline"
    readonly property string rfidStatus: !rfid || !rfid.active ? "offline" : rfid.error !== "" ? "Error" : "online"
    readonly property string barrierStatus: !barrier ? "offline" : barrier.stateString === "Ready" ? "online"
                                                                 : barrier.stateString === "Error" ? "Error"
                                                                                                   : "out-of-service"

    function borderColor(status) {
        if (status === "offline" || status === "Error")
            return Material.color(Material.Red)
        if (status === "out-of-service")
            return Material.color(Material.Amber)
        return Material.color(Material.Green)
    }

    // The reader's state by its name; a value the service invents shows as it comes.
    function rfidStateName(state) {
        var names = ["Init", "Idle", "Searching", "CardFound", "Updating", "Error"]
        return state >= 0 && state < names.length ? names[state] : String(state)
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    component Box: Rectangle {
        property alias serviceTitle: table.serviceTitle
        property alias serviceList: table.serviceList
        property string status
        radius: 12
        color: "#FFFFFF"
        border.width: 3
        border.color: page.borderColor(status)
        height: table.implicitHeight + 30

        CustomBubbleTable {
            id: table
            anchors.fill: parent
            anchors.margins: 15
        }
    }

    Flickable {
        id: boxesView
        objectName: "terminalBoxes"
        anchors.fill: parent
        anchors.bottomMargin: 80
        contentHeight: boxes.height + 30
        clip: true
        // A box taller than the screen still shows that there is more below.
        ScrollBar.vertical: ScrollBar {
            policy: boxesView.contentHeight > boxesView.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // Three columns, the two short boxes in the first: in a grid the RFID box wrapped below the screen's edge.
        Row {
            id: boxes
            x: 15
            y: 15
            spacing: 15
            readonly property real boxWidth: (page.width - 30 - 2 * spacing) / 3

            Column {
                spacing: 15

                Box {
                    objectName: "terminalBox"
                    width: boxes.boxWidth
                    serviceTitle: "Terminal"
                    status: "online"
                    serviceList: [
                        { title: "Type", status: terminal.type },
                        { title: "Serial Number", status: terminal.serialNum },
                        { title: "Customs", status: terminal.customsId },
                        { title: "Location", status: terminal.locationId },
                        { title: "Uptime", status: terminal.uptime }
                    ]
                }

                Box {
                    objectName: "dispenserBox"
                    width: boxes.boxWidth
                    serviceTitle: "Dispenser"
                    status: page.dispenserStatus
                    serviceList: [
                        { title: "Status", status: page.dispenserStatus },
                        { title: "Manufacturer", status: page.text(page.dispenser.manufacturer) },
                        { title: "Model", status: page.text(page.dispenser.model) },
                        { title: "Firmware", status: page.text(page.dispenser.firmware) },
                        { title: "Software", status: page.text(page.dispenser.software) },
                        { title: "Catridge Status", status: page.text(page.dispenser.cartridge) }
                    ]
                }
            }

            Box {
                objectName: "barrierBox"
                width: boxes.boxWidth
                serviceTitle: "Barrier"
                status: page.barrierStatus
                serviceList: [
                    { title: "Manufacturer", status: page.text(page.barrier.manufacturer) },
                    { title: "Model", status: page.text(page.barrier.model) },
                    { title: "State", status: page.text(page.barrier.stateString) },
                    { title: "Reason", status: page.text(page.barrier.reason) },
                    { title: "Open", status: page.text(page.barrier.isOpen) },
                    { title: "Loop A engaged", status: page.text(page.barrier.loopA) },
                    { title: "Loop B engaged", status: page.text(page.barrier.loopB) }
                ]
            }

            Box {
                objectName: "rfidBox"
                width: boxes.boxWidth
                serviceTitle: "RFID"
                status: page.rfidStatus
                serviceList: [
                    { title: "Status", status: page.rfidStatus },
                    { title: "UID", status: page.text(page.rfid.uid) },
                    { title: "Manufacturer", status: page.text(page.rfid.manufacturer) },
                    { title: "Model", status: page.text(page.rfid.model) },
                    { title: "Firmware", status: page.text(page.rfid.firmware) },
                    { title: "Software", status: page.text(page.rfid.software) },
                    { title: "State", status: page.text(page.rfid.state), name: page.rfidStateName(page.rfid.state) },
                    { title: "Error", status: page.text(page.rfid.error) },
                    { title: "Active card", status: page.rfid.activeCard ? "yes" : "none" }
                ]
            }
        }
    }

    Button {
        objectName: "terminalConfigure"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 15
        width: 200
        height: 60
        highlighted: true
        text: "Configure"
        onClicked: page.openConfiguration()
    }
}
