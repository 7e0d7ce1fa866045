import QtQuick 2.15

// The bar above every lane page: the authority's logo at the left, the clock at the right. The clock's gesture is
// the way into the maintenance login.
Rectangle {
    id: header

    signal magicButtonPressed()

    color: "transparent"
    implicitWidth: 1024
    implicitHeight: 120

    Image {
        cache: false
        objectName: "logo"
        anchors.left: parent.left
        anchors.leftMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        width: 266
        height: 74
        sourceSize: Qt.size(266, 74)
        fillMode: Image.Stretch
        // Drawn by the interface's own icon provider: Qt's SVG reader would bring Qt Widgets into the process.
        source: "image://icon/Icons/tevu-logo-top-gr.svg"
    }

    Clock {
        objectName: "clock"
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        dateFormat: "dd-MM-yyyy"
        timeFormat: "hh:mm"
        onClicked: console.log("[QML] Clock tapped.")
        onPressAndHold: header.magicButtonPressed()
    }
}
