import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import "IconSource.js" as IconSource

// One row of the event log: a title with its time, which opens to show the message and a delete icon.
Rectangle {
    id: row

    property string title
    property string message
    property string time
    property bool isExpandable: true
    property bool expanded: false
    property bool enableColorAnimation: true
    property color decorationColor: Material.accent
    property color backgroundColor: "#FFFFFF"
    property color pressedColor: Material.accent
    property bool enableLatchButton: false
    property bool latched: false

    signal clicked()
    signal pressed()
    signal released()
    signal deleteRequest()

    color: backgroundColor
    height: Math.min(150, titleText.height + 30 + (expanded ? messageText.height + 30 : 0))
    clip: true

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 16
        radius: 4
        color: row.decorationColor
    }

    Text {
        id: titleText
        anchors.left: bar.right
        anchors.leftMargin: 12
        anchors.right: timeRow.left
        anchors.rightMargin: 12
        anchors.top: parent.top
        anchors.topMargin: 15
        text: row.title
        elide: row.expanded ? Text.ElideNone : Text.ElideRight
        wrapMode: row.expanded ? Text.WordWrap : Text.NoWrap
        maximumLineCount: row.expanded ? 3 : 1
        opacity: row.expanded ? 1.0 : 0.75
        font.family: "DejaVu Sans"
        font.pixelSize: 18
        font.weight: row.expanded ? Font.Bold : Font.Medium
        font.letterSpacing: 0.8
    }

    Row {
        id: timeRow
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.top: parent.top
        anchors.topMargin: 15
        spacing: 6

        Image {
            cache: false
            width: 16
            height: 16
            sourceSize: Qt.size(16, 16)
            source: IconSource.tinted("qrc:/qml/images/Icons/clock.svg", "#4c576b")
        }

        Text {
            text: row.time
            font.family: "DejaVu Sans"
            font.pixelSize: 14
        }
    }

    Text {
        id: messageText
        anchors.left: titleText.left
        anchors.right: parent.right
        anchors.rightMargin: 50
        anchors.top: titleText.bottom
        anchors.topMargin: 15
        visible: row.expanded
        text: row.message
        wrapMode: Text.WordWrap
        font.family: "DejaVu Sans"
        font.pixelSize: 18
    }

    MouseArea {
        anchors.fill: parent
        onClicked: {
            if (row.enableColorAnimation)
                flash.restart()
            if (row.isExpandable)
                row.expanded = !row.expanded
            if (row.enableLatchButton) {
                row.latched = !row.latched
                if (row.latched)
                    row.pressed()
                else
                    row.released()
            }
            row.clicked()
        }
    }

    Item {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        width: 26
        height: 26
        visible: row.expanded

        Image {
            cache: false
            anchors.fill: parent
            sourceSize: Qt.size(26, 26)
            source: IconSource.tinted("qrc:/qml/images/Icons/trash.svg", Material.color(Material.Red))
        }

        MouseArea {
            anchors.fill: parent
            onClicked: row.deleteRequest()
        }
    }

    ColorAnimation on color {
        id: flash
        running: false
        from: row.pressedColor
        to: row.backgroundColor
        duration: 1000
    }

    SequentialAnimation on color {
        running: row.enableLatchButton && row.latched
        loops: Animation.Infinite
        onRunningChanged: if (!running) row.color = row.backgroundColor

        ColorAnimation {
            to: row.pressedColor
            duration: 150
        }
        PauseAnimation {
            duration: 1200
        }
        ColorAnimation {
            to: row.backgroundColor
            duration: 150
        }
    }
}
