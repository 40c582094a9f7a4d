import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// What stays off the VPN: private and local networks, and the user's own
// list. Both are stored at once; the tunnel takes them when it next starts,
// which the note says while connected.
ColumnLayout {
    id: section
    objectName: "bypassSection"
    property bool changed: false
    spacing: 6

    Component.onCompleted: editor.text = Model.customBypass

    CardLabel { objectName: "bypassHeader"; caption: Strings.t("localNetwork"); Layout.leftMargin: 4 }
    Card {
        Layout.fillWidth: true
        padding: 12
        ColumnLayout {
            width: parent.width
            spacing: 10
            SwitchRow {
                objectName: "bypassLAN"
                title: Strings.t("bypassLAN"); caption: Strings.bypassExplanation()
                checked: Model.bypassLAN
                onFlipped: (on) => {
                    Model.setBypassLAN(on)
                    section.changed = true
                }
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Text { text: Strings.t("customBypass"); color: Theme.text; font.pixelSize: 13 }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: Math.min(120, Math.max(70, editor.implicitHeight)) + 8
                    radius: 6
                    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.08)
                    ScrollView {
                        anchors.fill: parent
                        anchors.margins: 4
                        TextArea {
                            id: editor
                            objectName: "customBypassEditor"
                            Accessible.name: Strings.t("customBypass")
                            font.family: "monospace"
                            font.pixelSize: 13
                            color: Theme.text
                            background: null
                            wrapMode: TextEdit.NoWrap
                            inputMethodHints: Qt.ImhNoPredictiveText
                            onTextChanged: {
                                if (text === Model.customBypass) return
                                Model.setCustomBypass(text)
                                section.changed = true
                            }
                        }
                    }
                }
                Text {
                    objectName: "customBypassHelp"
                    text: Strings.t("customBypassHelp"); color: Theme.secondary; font.pixelSize: 11
                    wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            Text {
                objectName: "bypassReconnectNote"
                visible: section.changed && Model.status === "connected"
                text: Strings.t("savedReconnect"); color: Theme.orange; font.pixelSize: 11
            }
        }
    }
}
