import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One row of a settings page: the title at the left, the control or value at the right.
RowLayout {
    property alias title: label.text
    Layout.fillWidth: true
    Layout.preferredHeight: 50
    spacing: 20

    Label {
        id: label
        Layout.fillWidth: true
        font.pixelSize: 18
    }
}
