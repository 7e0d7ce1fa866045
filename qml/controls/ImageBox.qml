import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15

// An icon tinted with one colour: the images are drawn in black and take the page's colour here.
Item {
    id: box

    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"

    Layout.fillWidth: true
    implicitWidth: iconSize.width
    implicitHeight: image.height

    Image {
        cache: false
        id: image
        anchors.horizontalCenter: parent.horizontalCenter
        width: box.iconSize.width
        height: box.iconSize.height
        sourceSize: box.iconSize
        source: box.icon
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: false
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: box.iconColor
    }
}
