import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The speaker's volume: a release of the slider plays the check sound, then sets the volume.
Item {
    id: page

    // The sound the speaker check of the diagnostics plays too.
    readonly property string soundFile: "/opt/orvo/prax-terminal-ui/Valid.wav"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        SettingRow {
            title: "Audio Enabled"
            Switch {
                id: enabledSwitch
                objectName: "audioEnabledSwitch"
                checked: false
            }
        }

        SettingRow {
            title: "Audio Volume"
            enabled: enabledSwitch.checked
            Label {
                text: Math.round(volume.position * 100) + "%"
                font.pixelSize: 18
            }
        }

        Slider {
            id: volume
            objectName: "audioVolumeSlider"
            Layout.fillWidth: true
            enabled: enabledSwitch.checked
            from: 0
            to: 100
            value: inspector.audioVolume

            ToolTip {
                parent: volume.handle
                visible: volume.pressed
                text: Math.round(volume.position * 100) + "%"
            }
            onPressedChanged: {
                if (pressed)
                    return
                inspector.audioPlay(page.soundFile)
                inspector.setAudioVolume(Math.round(value))
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
