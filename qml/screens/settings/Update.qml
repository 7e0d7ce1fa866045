import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Controls.Material 2.15

// The software update: its status and versions, the progress of a download or installation, Check and Install.
Item {
    id: page

    readonly property var update: manager.update

    function statusColor(status) {
        if (["Disconnected", "Service not running", "Installation failed", "Download failed"].indexOf(status) >= 0)
            return Material.color(Material.Red)
        if (status === "Ready to install")
            return Material.color(Material.Green)
        if (status === "Downloading" || status === "Installing")
            return Material.color(Material.Amber)
        return Material.foreground
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 10

        SettingRow {
            title: "Status"
            Label {
                objectName: "updateStatus"
                text: page.update.status
                color: page.statusColor(text)
                font.pixelSize: 18
            }
        }
        SettingRow {
            title: "Current Version"
            Label {
                text: page.update.current !== "" ? page.update.current : "None"
                font.pixelSize: 18
            }
        }
        SettingRow {
            title: "Pending Version"
            Label {
                text: page.update.pending !== "" ? page.update.pending : "None"
                font.pixelSize: 18
            }
        }
        SettingRow {
            title: "Progress"
            ProgressBar {
                Layout.preferredWidth: 300
                from: 0
                to: 100
                value: page.update.progressPercent
            }
        }
        Label {
            Layout.alignment: Qt.AlignRight
            text: page.update.progressMessage
            font.pixelSize: 14
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 40

            Button {
                objectName: "updateCheck"
                text: "Check"
                Layout.preferredWidth: 150
                onClicked: page.update.check()
            }
            Button {
                objectName: "updateInstall"
                text: "Install"
                highlighted: true
                Layout.preferredWidth: 150
                enabled: page.update.status === "Ready to install"
                onClicked: page.update.install()
            }
        }
    }
}
