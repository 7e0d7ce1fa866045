import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import "IconSource.js" as IconSource

// A round icon button of the maintenance pages; it shrinks while pressed.
Item {
    id: button

    property real radius: 25
    property color buttonColor: Material.accent
    property url icon: ""
    property real iconSize: 30
    property bool pngImage: false
    property color iconColor: "#43496a"
    property bool dropShadow: false

    signal clicked()
    signal pressAndHold()

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    scale: touchArea.pressed ? 0.8 : 1.0

    Behavior on scale {
        NumberAnimation {
            duration: 100
        }
    }

    // A plain offset disc: a blurred shadow is a shader effect, which the panel's renderer pays for each frame.
    Rectangle {
        x: circle.x + 3
        y: circle.y + 3
        width: circle.width
        height: circle.height
        radius: circle.radius
        color: "#40000000"
        visible: button.dropShadow
    }

    Rectangle {
        id: circle
        anchors.centerIn: parent
        width: 2 * button.radius
        height: width
        radius: button.radius
        color: button.buttonColor
    }

    Image {
        cache: false
        id: image
        anchors.centerIn: parent
        width: button.iconSize
        height: button.iconSize
        sourceSize: Qt.size(width, height)
        source: button.pngImage ? button.icon : IconSource.tinted(button.icon, button.iconColor)
        fillMode: Image.PreserveAspectFit
    }

    MouseArea {
        id: touchArea
        anchors.fill: parent
        onClicked: button.clicked()
        onPressAndHold: button.pressAndHold()
    }
}
