import QtQuick 2.15
import QtQuick.Controls 2.15

// The primary connection and the wired interface, with the way to the wired interface's configuration.
Item {
    id: page

    function openConfiguration() {
        page.StackView.view.push("qrc:/qml/screens/settings/EthernetConfig.qml")
    }

    readonly property var primary: network.primaryConnection
    readonly property var primaryIpv4: primary ? primary.ipv4 : null
    readonly property var ethernet: network.ethernet
    readonly property var ethernetIpv4: ethernet ? ethernet.ipv4 : null

    function field(record, name) {
        return record && record[name] !== undefined && record[name] !== null ? String(record[name]) : ""
    }

    TabBar {
        id: tabs
        objectName: "networkTabs"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right

        TabButton {
            text: "General"
        }
        TabButton {
            objectName: "ethernetTab"
            text: "Ethernet"
        }
    }

    SwipeView {
        anchors.top: tabs.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        currentIndex: tabs.currentIndex
        onCurrentIndexChanged: tabs.currentIndex = currentIndex
        clip: true

        Item {
            StatusRows {
                objectName: "generalRows"
                x: 30
                y: 20
                width: parent.width - 60
                heading: "Primary Connection"
                rowList: [
                    { title: "Connection State", value: network.connectionState },
                    { title: "Connectivity", value: network.connectivity },
                    { title: "Hostname", value: network.hostname },
                    { title: "Connection Type", value: page.field(page.primary, "type") },
                    { title: "Interface", value: page.field(page.primary, "interface") },
                    { title: "IPv4 Address", value: page.field(page.primaryIpv4, "address") },
                    { title: "IPv4 Netmask", value: page.field(page.primaryIpv4, "mask") },
                    { title: "IPv4 Gateway", value: page.field(page.primaryIpv4, "gateway") },
                    { title: "IPv4 DNS", value: page.field(page.primaryIpv4, "dns0") }
                ]
            }
        }

        Item {
            StatusRows {
                objectName: "ethernetRows"
                x: 30
                y: 20
                width: parent.width - 60
                heading: "Connection State"
                rowList: [
                    { title: "State", value: page.field(page.ethernet, "state") },
                    { title: "IPv4 Address", value: page.field(page.ethernetIpv4, "address") },
                    { title: "IPv4 Netmask", value: page.field(page.ethernetIpv4, "mask") },
                    { title: "IPv4 Gateway", value: page.field(page.ethernetIpv4, "gateway") },
                    { title: "IPv4 DNS#0", value: page.field(page.ethernetIpv4, "dns0") },
                    { title: "IPv4 DNS#1", value: page.field(page.ethernetIpv4, "dns1") },
                    { title: "MAC", value: page.field(page.ethernet, "mac") },
                    { title: "Interface", value: page.field(page.ethernet, "interface") },
                    { title: "State Change Reason", value: page.field(page.ethernet, "reason") }
                ]
            }

            Button {
                objectName: "ethernetConfigure"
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
    }
}
