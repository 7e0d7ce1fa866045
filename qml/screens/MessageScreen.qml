import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// The message block of the lane pages: an icon above or below the message in the current language and, when it
// differs, the same message in English as a second, smaller line.
Item {
    id: page

    property bool iconTop: true
    property real textSizeMedium: 30
    property real spacingSize: 20
    property string messageLang1
    property string messageLang2
    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"

    implicitHeight: grid.implicitHeight

    GridLayout {
        id: grid
        anchors.left: parent.left
        anchors.right: parent.right
        columns: 1
        rowSpacing: page.spacingSize

        ImageBox {
            visible: page.iconTop
            icon: page.icon
            iconSize: page.iconSize
            iconColor: page.iconColor
        }

        TextBox {
            objectName: "messageLang1"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            text: page.messageLang1
            textSize: page.textSizeMedium
            textBold: true
            textColor: "#112D63"
        }

        TextBox {
            objectName: "messageLang2"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            visible: page.messageLang2 !== page.messageLang1
            text: page.messageLang2
            textSize: 25
            textColor: "#4c576b"
            opacity: 0.8
        }

        ImageBox {
            visible: !page.iconTop
            icon: page.icon
            iconSize: page.iconSize
            iconColor: page.iconColor
        }
    }
}
