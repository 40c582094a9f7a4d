pragma Singleton
import QtQuick

// The named colours of the screens; light and dark follow the system palette.
QtObject {
    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5
    readonly property color brand: dark ? "#5B8DEF" : "#2F6FEB"
    readonly property color textOnBrand: "#FFFFFF"
    readonly property color toggleTint: "#34C759"
    readonly property color uploadTint: "#FF9500"
    readonly property color downloadTint: brand
    readonly property color pageBackground: dark ? Qt.rgba(0.11, 0.11, 0.11, 1) : Qt.rgba(0.955, 0.955, 0.955, 1)
    readonly property color controlBackground: dark ? "#2A2A2C" : "#FFFFFF"
    readonly property color text: system.windowText
    readonly property color secondary: Qt.rgba(text.r, text.g, text.b, 0.6)
    readonly property color tertiary: Qt.rgba(text.r, text.g, text.b, 0.35)
    readonly property color green: "#34C759"
    readonly property color orange: "#FF9500"
    readonly property color red: "#FF3B30"
    // The shared spring (0.38 s response, 0.86 damping) as Qt Quick approximates it.
    readonly property int springMs: 380
}
