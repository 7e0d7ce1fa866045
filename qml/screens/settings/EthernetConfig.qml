import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// The wired interface's IPv4 settings. In "manual" mode Save checks the fields first and names the first fault;
// in "auto" mode it saves what the fields hold.
Item {
    id: page

    readonly property var ethernet: network.ethernet
    readonly property var config: ethernet ? ethernet.config : null
    readonly property var ipPattern: /^((25[0-5]|(2[0-4]|1\d|[1-9]|)\d)\.?\b){4}$/
    readonly property bool manual: mode.currentText === "manual"

    function valid(text) {
        return ipPattern.test(text)
    }

    // The first fault of the fields in "manual" mode, or an empty text.
    function fault() {
        if (!manual)
            return ""
        if (address.text === "")
            return "IPv4 address cannot be empty in 'manual' mode"
        if (mask.text === "")
            return "IPv4 netmask cannot be empty in 'manual' mode"
        if (!valid(address.text))
            return "IPv4 address is not a valid IP address"
        if (!valid(mask.text))
            return "IPv4 netmask is not a valid IP address"
        if (gateway.text !== "" && !valid(gateway.text))
            return "IPv4 gateway is not a valid IP address"
        if (dns0.text !== "" && !valid(dns0.text))
            return "IPv4 DNS #0 is not a valid IP address"
        if (dns1.text !== "" && !valid(dns1.text))
            return "IPv4 DNS #1 is not a valid IP address"
        return ""
    }

    function save() {
        Qt.inputMethod.hide()
        var problem = fault()
        if (problem !== "") {
            notice.text = problem
            notice.open()
            return
        }
        // Every field bound to the record follows each write: take all five texts before the first.
        var texts = [address.text, mask.text, gateway.text, dns0.text, dns1.text]
        config.address = texts[0]
        config.mask = texts[1]
        config.gateway = texts[2]
        config.dns0 = texts[3]
        config.dns1 = texts[4]
        ethernet.save()
        page.StackView.view.pop()
    }

    component AddressField: TextField {
        property bool checked: false
        Layout.preferredWidth: 300
        enabled: page.manual
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        color: checked && text !== "" && !page.valid(text) ? Material.color(Material.Red) : Material.foreground
        onEditingFinished: checked = true
        onTextEdited: checked = false
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 2

        Label {
            text: "Ethernet Configuration"
            font.pixelSize: 22
            font.bold: true
        }

        SettingRow {
            title: "Mode"
            ComboBox {
                id: mode
                objectName: "ethernetMode"
                Layout.preferredWidth: 300
                model: ["auto", "manual"]
                currentIndex: page.ethernet && page.ethernet.method === "auto" ? 0 : 1
                onActivated: page.ethernet.method = model[index]
            }
        }

        SettingRow {
            title: "IPV4 Address"
            AddressField {
                id: address
                objectName: "ethernetAddress"
                text: page.config ? page.config.address : ""
            }
        }
        SettingRow {
            title: "IPV4 Netmask"
            AddressField {
                id: mask
                objectName: "ethernetMask"
                text: page.config ? page.config.mask : ""
            }
        }
        SettingRow {
            title: "IPV4 Gateway"
            AddressField {
                id: gateway
                objectName: "ethernetGateway"
                text: page.config ? page.config.gateway : ""
            }
        }
        SettingRow {
            title: "DNS #0"
            AddressField {
                id: dns0
                objectName: "ethernetDns0"
                text: page.config ? page.config.dns0 : ""
            }
        }
        SettingRow {
            title: "DNS #1"
            AddressField {
                id: dns1
                objectName: "ethernetDns1"
                text: page.config ? page.config.dns1 : ""
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 40

            Button {
                objectName: "ethernetBack"
                text: "Back"
                Layout.preferredWidth: 150
                onClicked: page.StackView.view.pop()
            }
            Button {
                objectName: "ethernetSave"
                text: "Save"
                highlighted: true
                Layout.preferredWidth: 150
                onClicked: page.save()
            }
        }
    }

    CustomPopup {
        id: notice
        objectName: "ethernetNotice"
        isDialog: false
    }
}
