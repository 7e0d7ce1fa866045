import QtQuick 2.15
import "../../controls"

// The maintenance settings, as a plain page until the settings pages come.
Item {
    TextBox {
        anchors.centerIn: parent
        text: "Settings"
        textSize: 24
        textBold: true
    }
}
