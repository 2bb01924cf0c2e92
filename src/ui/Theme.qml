pragma Singleton
import QtQuick
import LatchKeep.App

// The palettes and type scale every screen is drawn with: dark or light as
// the desktop prefers (DesktopAppearance), switched live. Colours are plain
// sRGB values; the light ones keep the dark ones' roles at readable contrast.
QtObject {
    readonly property bool dark: DesktopAppearance.dark

    readonly property color bg: dark ? "#0E1017" : "#F4F5F8"
    readonly property color surface: dark ? "#171A24" : "#FFFFFF"
    readonly property color field: dark ? "#0F131C" : "#EEF0F4"
    readonly property color border: dark ? "#262B3A" : "#D5D9E2"
    readonly property color text: dark ? "#E9ECF5" : "#171A23"
    readonly property color textDim: dark ? "#9AA1B8" : "#596073"
    readonly property color accent: dark ? "#2FD98A" : "#0B8A56"
    readonly property color error: dark ? "#FF6B6B" : "#C93C3C"
    // A fair password: better than weak, short of good.
    readonly property color warning: dark ? "#E8B04A" : "#98670F"
    // Text and symbols on an enabled primary button.
    readonly property color primaryButtonText: dark ? "#08130D" : "#FFFFFF"
    // What dims the window behind a sheet.
    readonly property color scrim: dark ? "#A6000000" : "#66000000"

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
