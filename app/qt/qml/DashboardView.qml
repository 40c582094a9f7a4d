import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The home screen: the connection card with the connect switch, then the
// statistics and information cards.
Page {
    id: view
    objectName: "dashboardView"
    property var stack
    readonly property string status: Model.status
    readonly property bool connected: status === "connected"
    readonly property string statusText: connected ? Strings.t("connected")
        : status === "disconnecting" ? Strings.t("disconnecting")
        : (status === "connecting" || status === "reasserting") ? Strings.t("connecting")
        : Model.needsApproval ? Strings.t("waitingApproval")
        : Model.busy ? Strings.t("connecting") : Strings.t("disconnected")
    readonly property bool switchOn: connected || status === "connecting" || Model.needsApproval
                                     || (Model.busy && status !== "disconnecting")
    background: Rectangle { color: Theme.pageBackground }
    Component.onCompleted: Model.screenShown()

    function peak(list) { return list.length ? Math.max.apply(null, list) : 0 }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 4 }
            Text { objectName: "pageTitle"; text: Strings.t("home"); font.pixelSize: 28; font.bold: true; color: Theme.text; Layout.fillWidth: true }

            Card {
                objectName: "connectionCard"
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 14
                    RowLayout {
                        spacing: 8
                        PulseDot {
                            objectName: "statusDot"
                            color: view.connected ? Theme.green : Model.isBusy ? Theme.orange : Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.4)
                            pulsing: Model.isBusy
                        }
                        Text { objectName: "statusText"; text: view.statusText; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.text }
                        // The kind of network the machine is on.
                        Rectangle {
                            objectName: "networkChip"
                            readonly property string kind: Model.networkKind
                            implicitWidth: chipRow.implicitWidth + 16
                            implicitHeight: chipRow.implicitHeight + 6
                            radius: height / 2
                            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12)
                            Behavior on implicitWidth { NumberAnimation { duration: Theme.springMs; easing.type: Easing.OutCubic } }
                            Row {
                                id: chipRow
                                anchors.centerIn: parent
                                spacing: 4
                                Image {
                                    objectName: "networkChipIcon"
                                    anchors.verticalCenter: parent.verticalCenter
                                    source: "qrc:/qt/qml/Kelo/icons/" + Strings.networkKindIcon(Model.networkKind)
                                    sourceSize: Qt.size(12, 12)
                                }
                                Text {
                                    objectName: "networkChipText"
                                    text: Strings.networkKindLabel(Model.networkKind)
                                    font.pixelSize: 11
                                    font.weight: Font.Medium
                                    color: Theme.secondary
                                }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        Switch {
                            objectName: "connectSwitch"
                            Accessible.name: Strings.t("connectSwitch")
                            checked: view.switchOn
                            // Usable while polkit asks: turning it off gives up the wait.
                            enabled: !Model.isBusy || Model.needsApproval
                            // The model decides the position: it shows the model again at once.
                            onToggled: { Model.setConnected(checked); checked = Qt.binding(() => view.switchOn) }
                        }
                    }
                    RowLayout {
                        spacing: 10
                        CardLabel { caption: Strings.t("outboundMode") }
                        Repeater {
                            model: [["rule", "modeRule"], ["global", "modeGlobal"], ["direct", "modeDirect"]]
                            delegate: Button {
                                required property var modelData
                                objectName: "mode:" + modelData[0]
                                text: Strings.t(modelData[1])
                                Accessible.name: text
                                checkable: true
                                checked: Model.mode === modelData[0]
                                onClicked: { Model.setMode(modelData[0]); checked = Qt.binding(() => Model.mode === modelData[0]) }
                            }
                        }
                    }
                    Rectangle { implicitHeight: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.25); Layout.fillWidth: true }
                    ColumnLayout {
                        spacing: 6
                        Layout.fillWidth: true
                        RowLayout {
                            CardLabel { caption: Strings.t("localProxy") }
                            Item { Layout.fillWidth: true }
                            TextEdit {
                                objectName: "localProxyAddress"
                                readOnly: true; selectByMouse: true
                                text: view.connected ? "127.0.0.1:" + Model.localProxyPort : Strings.t("availableAfterConnecting")
                                color: view.connected ? Theme.text : Theme.secondary
                                font.pixelSize: 13
                            }
                        }
                        Switch {
                            objectName: "lanSwitch"
                            text: Strings.t("allowLAN")
                            Accessible.name: text
                            checked: Model.allowLAN
                            onToggled: { Model.setAllowLAN(checked); checked = Qt.binding(() => Model.allowLAN) }
                        }
                    }
                    Text {
                        objectName: "dashboardError"
                        visible: Model.error !== undefined && Model.error !== null
                        text: visible ? Model.error : ""
                        color: Theme.red; font.pixelSize: 13; wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
            }

            GridLayout {
                columns: 4
                columnSpacing: 12
                Layout.fillWidth: true
                Repeater {
                    model: [
                        { caption: "upload", speed: Model.upSpeed, list: Model.upHistory, color: Theme.uploadTint },
                        { caption: "download", speed: Model.downSpeed, list: Model.downHistory, color: Theme.downloadTint }
                    ]
                    delegate: Card {
                        required property var modelData
                        objectName: "speedCard:" + modelData.caption
                        Layout.fillWidth: true
                        Layout.preferredWidth: 10
                        implicitHeight: 136
                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 8
                            RowLayout {
                                CardLabel { caption: Strings.t(modelData.caption) }
                                Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
                                Text {
                                    objectName: "peak:" + modelData.caption
                                    visible: view.peak(modelData.list) > 0
                                    text: "▲ " + Strings.joined(Model.formatSpeed(view.peak(modelData.list)))
                                    font.pixelSize: 10; color: Theme.tertiary; elide: Text.ElideRight
                                }
                            }
                            BigValue { value: Model.formatSpeed(modelData.speed)[0]; unit: Model.formatSpeed(modelData.speed)[1] }
                            Item { Layout.fillHeight: true }
                            Sparkline { values: modelData.list; color: modelData.color; Layout.fillWidth: true; Layout.preferredHeight: 36 }
                        }
                    }
                }
                Card {
                    objectName: "connectionsCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    implicitHeight: 136
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        CardLabel { caption: Strings.t("activeConnections") }
                        BigValue { value: "" + Model.connections.count; unit: "" }
                        Item { Layout.fillHeight: true }
                        Text { text: Strings.t(view.connected ? "connected" : "disconnected"); font.pixelSize: 11; color: Theme.secondary }
                    }
                }
                Card {
                    objectName: "trafficCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    implicitHeight: 136
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        CardLabel { caption: Strings.t("sessionTraffic") }
                        BigValue { value: Model.formatBytes(Model.connections.downloadTotal)[0]; unit: Model.formatBytes(Model.connections.downloadTotal)[1] }
                        Item { Layout.fillHeight: true }
                        Text {
                            objectName: "trafficFootnote"
                            text: "↑ " + Strings.joined(Model.formatBytes(Model.connections.uploadTotal))
                                  + (Model.keepRecords ? " · " + Strings.t("today") + " " + Strings.joined(Model.formatBytes(Model.todayBytes)) : "")
                            font.pixelSize: 11; color: Theme.secondary; elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            GridLayout {
                columns: 2
                columnSpacing: 12
                Layout.fillWidth: true
                Card {
                    objectName: "serverCard"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 10
                    implicitHeight: 140
                    MouseArea {
                        anchors.fill: parent
                        objectName: "serverCardLink"
                        Accessible.role: Accessible.Link
                        Accessible.name: Strings.t("currentNode")
                        onClicked: if (view.stack) view.stack.push(nodesScreen, { stack: view.stack })
                    }
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        RowLayout {
                            CardLabel { caption: Strings.t("currentNode") }
                            Item { Layout.fillWidth: true }
                            Text { text: "›"; color: Theme.tertiary; font.pixelSize: 14 }
                        }
                        Text {
                            objectName: "currentNodeName"
                            text: Model.currentNode !== undefined && Model.currentNode !== null ? Model.displayName(Model.currentNode) : Strings.t("autoNode")
                            font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.text
                            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; Layout.fillWidth: true
                        }
                        Item { Layout.fillHeight: true }
                        RowLayout {
                            DelayBadge { ms: Model.currentDelay }
                            Item { Layout.fillWidth: true }
                            Button {
                                objectName: "testCurrentButton"
                                text: Model.testingCurrent ? "…" : Strings.t("test")
                                Accessible.name: Strings.t("test")
                                enabled: Model.coreReady && !Model.testingCurrent
                                onClicked: Model.testCurrentDelay()
                            }
                        }
                    }
                }
                Card {
                    id: planCard
                    objectName: "planCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    // Taller fonts (the CJK ones) grow the card instead of clipping its last line.
                    implicitHeight: Math.max(140, planColumn.implicitHeight + 2 * padding)
                    readonly property var plan: Model.plan
                    readonly property bool hasPlan: plan !== undefined && plan !== null
                    readonly property double used: hasPlan ? plan.uploadBytes + plan.downloadBytes : 0
                    ColumnLayout {
                        id: planColumn
                        anchors.fill: parent
                        spacing: 8
                        CardLabel { caption: Strings.t("plan") }
                        Text {
                            objectName: "planName"
                            text: !planCard.hasPlan ? "—" : (planCard.plan.planName !== null && planCard.plan.planName !== undefined ? planCard.plan.planName : "Kelo")
                            font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.text; elide: Text.ElideRight; Layout.fillWidth: true
                        }
                        ProgressBar {
                            visible: planCard.hasPlan
                            value: !planCard.hasPlan || planCard.plan.totalBytes <= 0 ? 0 : Math.min(1, planCard.used / planCard.plan.totalBytes)
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "planUsage"
                            visible: planCard.hasPlan
                            text: visible ? Strings.joined(Model.formatBytes(planCard.used)) + " / " + Strings.joined(Model.formatBytes(planCard.plan.totalBytes)) : ""
                            font.pixelSize: 11; color: Theme.secondary
                        }
                        Text {
                            objectName: "planExpiry"
                            visible: planCard.hasPlan
                            text: !visible ? "" : Strings.t("expires") + ": " + (planCard.plan.expiredAt === null || planCard.plan.expiredAt === undefined
                                  ? Strings.t("unlimited") : new Date(planCard.plan.expiredAt * 1000).toLocaleDateString(Qt.locale(), Locale.ShortFormat))
                            font.pixelSize: 11; color: Theme.secondary
                        }
                        Item { Layout.fillHeight: true }
                    }
                }
            }
            Item { implicitHeight: 4 }
        }
    }
    Component { id: nodesScreen; NodesView {} }
}
