pragma Singleton
import QtQuick

// The fixed dark palette and type scale every screen is drawn with. Colours
// are plain sRGB values: the application never follows the system theme.
QtObject {
    readonly property color bg: "#0E1017"
    readonly property color surface: "#171A24"
    readonly property color field: "#0F131C"
    readonly property color border: "#262B3A"
    readonly property color text: "#E9ECF5"
    readonly property color textDim: "#9AA1B8"
    readonly property color accent: "#2FD98A"
    readonly property color error: "#FF6B6B"
    // A fair password: better than weak, short of good.
    readonly property color warning: "#E8B04A"
    // Text and symbols on an enabled primary button.
    readonly property color primaryButtonText: "#08130D"

    // Loaded from Debian's font packages; the family names stay usable through
    // fontconfig should a file be missing, so text never vanishes.
    readonly property FontLoader interLoader: FontLoader {
        source: "file:///usr/share/fonts/opentype/inter/Inter-Regular.otf"
    }
    readonly property FontLoader iconLoader: FontLoader {
        source: "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    }
    readonly property string fontFamily: interLoader.status === FontLoader.Ready ? interLoader.name : "Inter"
    readonly property string monoFamily: "DejaVu Sans Mono"
    readonly property string iconFamily: iconLoader.status === FontLoader.Ready ? iconLoader.name : "Material Icons"
    readonly property bool iconsReady: iconLoader.status === FontLoader.Ready

    // Text styles, in pixels, tuned for Inter at the window's ideal 920 × 640.
    readonly property real titleSize: 20
    readonly property real headerTitleSize: 24
    readonly property real headlineSize: 14
    readonly property real bodySize: 14
    readonly property real calloutSize: 13
    readonly property real subheadlineSize: 12.5
    readonly property real footnoteSize: 12
    readonly property real captionSize: 11
    readonly property real caption2Size: 10.5

    // Selection, focus and drop-highlight changes ease out over 0.12 s.
    readonly property int quick: 120
}
