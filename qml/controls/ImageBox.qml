import QtQuick 2.15
import QtQuick.Layouts 1.15
import "IconSource.js" as IconSource

// An icon in one colour: the images are drawn in black and take the page's colour here.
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
        source: IconSource.tinted(box.icon, box.iconColor)
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
