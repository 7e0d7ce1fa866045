import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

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

    DropShadow {
        anchors.fill: circle
        source: circle
        visible: button.dropShadow
        horizontalOffset: 3
        verticalOffset: 3
        radius: 8
        samples: 16
        color: "#80000000"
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
        source: button.icon
        fillMode: Image.PreserveAspectFit
        visible: button.pngImage
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: button.iconColor
        visible: !button.pngImage
    }

    MouseArea {
        id: touchArea
        anchors.fill: parent
        onClicked: button.clicked()
        onPressAndHold: button.pressAndHold()
    }
}
