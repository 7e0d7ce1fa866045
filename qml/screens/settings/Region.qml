import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Controls.Material 2.15

// Language, time zone and NTP. Every control writes only when the technician chooses or toggles: the choices are
// positioned from the current values without writing them back.
Item {
    id: page

    readonly property var clock: terminal.clock
    readonly property var locales: ["en_US", "en_IE", "el_GR"]
    property date now: new Date()
    property bool ntpRefused: false
    // The server written, until the clock tells how its change went.
    property var ntpAsked: null

    Component.onCompleted: clock.refresh()

    Timer {
        interval: 1000
        running: true
        repeat: true
        onTriggered: page.now = new Date()
    }

    Connections {
        target: page.clock
        // The clock announces its server when a change has ended, also when it keeps the one it had (the text
        // refused, or not written): show that, and the server it keeps.
        function onNtpServerChanged() {
            if (page.ntpAsked === null)
                return
            page.ntpRefused = page.clock.ntpServer !== page.ntpAsked
            page.ntpAsked = null
            ntpServer.text = Qt.binding(function() { return page.clock.ntpServer })
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        anchors.bottomMargin: 90
        spacing: 4

        SettingRow {
            title: "Locale"
            ComboBox {
                objectName: "localeChoice"
                Layout.preferredWidth: 300
                model: page.locales
                currentIndex: page.locales.indexOf(manager.language)
                onActivated: manager.language = page.locales[index]
            }
        }

        SettingRow {
            title: "Language"
            Label {
                // Read again at each language switch: the default locale alone notifies nothing.
                objectName: "languageName"
                text: manager.dynTr + Qt.locale().nativeLanguageName
                font.bold: true
                font.pixelSize: 18
            }
            RoundButton {
                objectName: "languageFlag"
                Layout.preferredWidth: 50
                Layout.preferredHeight: 50
                padding: 4
                flat: true
                contentItem: Image {
                    objectName: "flagImage"
                    cache: false
                    source: manager.language === "el_GR" ? "image://icon/Flags/greece.svg"
                                                         : "image://icon/Flags/uk.svg"
                    sourceSize: Qt.size(40, 40)
                    fillMode: Image.PreserveAspectFit
                }
            }
        }

        SettingRow {
            title: "Currency Format"
            Label {
                text: Number(0.99).toLocaleCurrencyString(page.Window.window ? page.Window.window.locale : Qt.locale())
                font.pixelSize: 18
            }
        }

        SettingRow {
            title: "Time Format"
            Label {
                text: page.now.toLocaleString(Qt.locale(), "d MMM yy, hh:mm:ss t")
                font.pixelSize: 18
            }
        }

        SettingRow {
            title: "Timezone"
            ComboBox {
                objectName: "timezoneChoice"
                Layout.preferredWidth: 300
                model: page.clock.timezones
                currentIndex: model ? model.indexOf(page.clock.timezone) : -1
                onActivated: page.clock.timezone = model[index]
            }
        }

        SettingRow {
            title: "NTP server"
            Label {
                objectName: "ntpRefused"
                visible: page.ntpRefused
                text: "Refused"
                color: Material.color(Material.Red)
                font.pixelSize: 16
            }
            TextField {
                id: ntpServer
                objectName: "ntpServerField"
                Layout.preferredWidth: 300
                text: page.clock.ntpServer
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                onEditingFinished: {
                    var wanted = text
                    if (wanted === page.clock.ntpServer)
                        return
                    page.ntpRefused = false
                    page.ntpAsked = wanted
                    page.clock.ntpServer = wanted
                }
            }
        }

        SettingRow {
            title: "NTP Active"
            Switch {
                objectName: "ntpEnabledSwitch"
                checked: page.clock.ntpEnabled
                onToggled: page.clock.ntpEnabled = checked
            }
        }

        SettingRow {
            title: "NTP Synced"
            Rectangle {
                objectName: "ntpSyncedLamp"
                width: 20
                height: 20
                radius: 10
                color: page.clock.ntpSynced ? Material.color(Material.Green) : "#D6D6D6"
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Button {
        objectName: "ntpSyncButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 15
        width: 200
        height: 60
        highlighted: true
        text: "NTP SYNC"
        onClicked: page.clock.ntpSync()
    }
}
