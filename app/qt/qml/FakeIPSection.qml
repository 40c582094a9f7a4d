import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The fake-IP range: automatic, one of two fixed ranges, or a custom one.
// Checking, storing and applying a range are the model's; its answer shows
// under the rows.
ColumnLayout {
    id: section
    objectName: "fakeIPSection"
    readonly property var presets: ["198.18.0.1/16", "198.19.0.1/16"]
    // "" is automatic, a preset its range, "custom" the custom row.
    property string choice: ""
    property alias custom: customField.text
    property var error: null
    // The answers this section waits for, by request.
    property var requests: ({})
    readonly property var options: {
        var list = [{ label: Strings.t("fakeIPAuto"), value: "" }]
        for (var p of presets) list.push({ label: Model.cidrNetwork(p), value: p })
        list.push({ label: Strings.t("fakeIPCustom"), value: "custom" })
        return list
    }
    spacing: 6

    Component.onCompleted: {
        var s = Model.fakeIPRangeSetting
        if (s === "" || presets.indexOf(s) >= 0) {
            choice = s
        } else {
            custom = Model.cidrNetwork(s)
            choice = "custom"
        }
    }
    onChoiceChanged: if (choice !== "custom") apply(choice)

    function apply(value) { requests[Model.setFakeIPRange(value)] = true }
    Connections {
        target: Model
        function onFakeIPRangeAnswered(request, answer) {
            if (!section.requests[request]) return
            delete section.requests[request]
            section.error = answer === null || answer === undefined ? null : answer
            if (section.error === null && section.choice === "custom") section.custom = Model.cidrNetwork(Model.fakeIPRangeSetting)
        }
    }

    CardLabel { objectName: "fakeIPHeader"; caption: Strings.t("fakeIPRange"); Layout.leftMargin: 4 }
    Card {
        Layout.fillWidth: true
        padding: 12
        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Text { text: Strings.t("fakeIPRange"); color: Theme.text; font.pixelSize: 13 }
                Item { Layout.fillWidth: true }
                ComboBox {
                    id: picker
                    objectName: "fakeIPPicker"
                    Accessible.name: Strings.t("fakeIPRange")
                    model: section.options
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: section.options.findIndex(o => o.value === section.choice)
                    Layout.preferredWidth: 220
                    onActivated: (index) => {
                        section.choice = section.options[index].value
                        currentIndex = Qt.binding(() => section.options.findIndex(o => o.value === section.choice))
                    }
                }
            }
            RowLayout {
                objectName: "fakeIPCustomRow"
                visible: section.choice === "custom"
                Layout.fillWidth: true
                TextField {
                    id: customField
                    objectName: "fakeIPCustomField"
                    Accessible.name: Strings.t("fakeIPPrompt")
                    placeholderText: Strings.t("fakeIPPrompt")
                    inputMethodHints: Qt.ImhNoPredictiveText
                    onAccepted: section.apply(section.custom)
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "fakeIPApply"
                    flat: true
                    text: Strings.t("apply"); Accessible.name: text
                    palette.buttonText: Theme.brand
                    onClicked: section.apply(section.custom)
                }
            }
            Text {
                objectName: "fakeIPError"
                visible: section.error !== null
                text: section.error || ""
                color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
    }
    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Text {
            objectName: "fakeIPFooter"
            text: Strings.t("fakeIPFooter"); color: Theme.secondary; font.pixelSize: 11
            wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Text {
            objectName: "fakeIPConflictNote"
            visible: Model.fakeIPRangeSetting === "" && Model.fakeIPConflictDetected
            text: Strings.fakeIPRangeInUseMessage(Model.cidrNetwork("198.19.0.1/16"))
            color: Theme.orange; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
    }
}
