import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The main window's content: the data notice, the sign-in screen or the
// sidebar with the selected section's screen.
Item {
    id: root
    objectName: "rootView"
    // Outlives the switches between the three contents, not the window.
    property string section: "home"
    readonly property string content: !Model.dataConsent ? "consent" : !Model.signedIn ? "login" : "split"
    readonly property var sections: ["home", "proxies", "rules", "chain", "connections", "stats", "settings", "account"]

    Loader {
        anchors.fill: parent
        sourceComponent: root.content === "consent" ? consent : root.content === "login" ? login : split
    }
    Component { id: consent; ConsentView {} }
    Component { id: login; LoginView {} }
    Component {
        id: split
        RowLayout {
            spacing: 0
            Rectangle {
                Layout.fillHeight: true
                Layout.preferredWidth: 200
                color: Theme.dark ? "#232325" : "#EBEBED"
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 2
                    Text { text: "Kelo"; font.pixelSize: 18; font.bold: true; color: Theme.text; Layout.margins: 8 }
                    Repeater {
                        model: root.sections
                        delegate: ItemDelegate {
                            required property string modelData
                            objectName: "sidebar:" + modelData
                            Accessible.name: text
                            text: Strings.t(modelData)
                            highlighted: root.section === modelData
                            Layout.fillWidth: true
                            onClicked: if (root.section !== modelData) root.section = modelData
                        }
                    }
                    Item { Layout.fillHeight: true }
                }
            }
            StackView {
                id: detail
                objectName: "detail"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                function show() {
                    var screen = root.screenFor(root.section)
                    var props = { stack: detail }
                    if (screen === placeholder) props.sectionName = root.section
                    if (screen === moreView) {
                        props.screens = { rules: rulesView, chain: landingNodesView, connections: connectionsView, stats: statsView }
                        props.placeholder = placeholder
                    }
                    replace(null, screen, props, StackView.Immediate)
                }
                Component.onCompleted: show()
                Connections { target: root; function onSectionChanged() { detail.show() } }
            }
        }
    }

    Component { id: dashboard; DashboardView {} }
    Component { id: proxies; ProxiesView {} }
    Component { id: rulesView; RulesView {} }
    Component { id: connectionsView; ConnectionsView {} }
    Component { id: placeholder; PlaceholderView {} }
    Component { id: moreView; MoreView {} }
    Component { id: settingsView; SettingsView {} }
    Component { id: statsView; TrafficStatsView {} }
    Component { id: landingNodesView; LandingNodesView {} }
    Component { id: accountView; AccountView {} }

    function screenFor(s) {
        switch (s) {
        case "home": case "": return dashboard
        case "proxies": return proxies
        case "rules": return rulesView
        case "connections": return connectionsView
        case "more": return moreView
        case "settings": return settingsView
        case "stats": return statsView
        case "chain": return landingNodesView
        case "account": return accountView
        default: return placeholder
        }
    }
}
