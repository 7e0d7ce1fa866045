import QtQuick 2.15

// One key of the panel. A plain MouseArea, not a button: a tap never takes the focus from the field being typed into.
Rectangle {
    id: key

    property string label
    property bool highlighted: false

    signal tapped

    radius: 5
    color: area.pressed ? "#707070" : (highlighted ? "#3d6a94" : "#3c3c3c")
    border.color: "#111111"

    Text {
        anchors.centerIn: parent
        text: key.label
        color: "#f0f0f0"
        font.pixelSize: Math.max(10, Math.round(key.height * 0.4))
    }

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: key.tapped()
    }
}
