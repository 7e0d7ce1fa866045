import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// The event log, searched by name and narrowed to a period, under a heading for the day of each event. Events carry no
// severity: the severity choice is shown and filters nothing.
Item {
    id: page

    // The log keeps its filters between visits: this page's own, shown empty and "All history", are the ones that
    // filter its list.
    Component.onCompleted: {
        eventLogManager.applyFilter(search.text)
        eventLogManager.applyFilterPeriod(period.model[period.currentIndex])
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 15
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Image {
                cache: false
                source: "image://icon/Icons/search.svg"
                sourceSize: Qt.size(30, 30)
            }
            TextField {
                id: search
                objectName: "eventSearch"
                Layout.fillWidth: true
                placeholderText: "Search"
                onTextChanged: eventLogManager.applyFilter(text)
            }
            Button {
                objectName: "eventSearchClear"
                text: "CLEAR"
                onClicked: {
                    search.text = ""
                    Qt.inputMethod.hide()
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 20

            ComboBox {
                objectName: "eventSeverity"
                Layout.fillWidth: true
                model: ["Critical", "Warning", "All messages"]
                currentIndex: 2
            }
            ComboBox {
                id: period
                objectName: "eventPeriod"
                Layout.fillWidth: true
                model: ["All history", "Last hour", "Last 2 hours", "Today", "Yesterday", "Last week", "Last month"]
                onActivated: eventLogManager.applyFilterPeriod(model[index])
            }
        }

        ListView {
            objectName: "eventList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 5
            model: eventLogManager.data
            // A heading above the first event of each day. The list is one of objects, not a model with roles,
            // so the view's own sections cannot read the day: each row compares with the row above.
            delegate: Column {
                id: entry
                readonly property var events: ListView.view.model
                readonly property bool firstOfDay: index === 0 || events[index - 1].day !== modelData.day
                width: ListView.view.width
                spacing: 5

                Label {
                    objectName: "eventDay"
                    visible: entry.firstOfDay
                    text: modelData.day
                    font.bold: true
                    font.pixelSize: 16
                    topPadding: 6
                }

                MessageRowItem {
                    property bool held: false
                    width: entry.width
                    title: modelData.name
                    message: modelData.description
                    time: Qt.formatDateTime(modelData.timestamp, "dd-MMM-yy hh:mm")
                    scale: held ? 0.95 : 1.0
                    onPressed: held = true
                    onReleased: held = false
                }
            }
        }
    }
}
