import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

// The diagnostics, on two pages: the lane's peripherals and the card path.
Item {
    id: page

    property int pageIndex: 0
    readonly property var pages: ["qrc:/qml/screens/settings/PeripheralDiagnostics.qml",
                                  "qrc:/qml/screens/settings/CardDiagnostics.qml"]

    Loader {
        id: content
        objectName: "diagnosticsContent"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: navigation.top
        source: page.pages[page.pageIndex]
    }

    Connections {
        target: content.item
        ignoreUnknownSignals: true
        function onLeave() {
            // The saved report leaves once its pop-up has faded out: a logout in the meantime has taken the page
            // off the stack already.
            if (page.StackView.view)
                page.StackView.view.pop()
        }
    }

    Row {
        id: navigation
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        height: 50
        spacing: 30

        RoundButton {
            objectName: "diagnosticsPrevious"
            anchors.verticalCenter: parent.verticalCenter
            icon: "qrc:/qml/images/Icons/chevron-left.svg"
            radius: 20
            opacity: page.pageIndex > 0 ? 1 : 0.3
            onClicked: if (page.pageIndex > 0) page.pageIndex--
        }
        Label {
            objectName: "diagnosticsPageNumber"
            anchors.verticalCenter: parent.verticalCenter
            text: (page.pageIndex + 1) + " / 2"
            font.pixelSize: 18
        }
        RoundButton {
            objectName: "diagnosticsNext"
            anchors.verticalCenter: parent.verticalCenter
            icon: "qrc:/qml/images/Icons/chevron-right.svg"
            radius: 20
            opacity: page.pageIndex < 1 ? 1 : 0.3
            onClicked: if (page.pageIndex < 1) page.pageIndex++
        }
    }
}
