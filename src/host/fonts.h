#pragma once
// The design fonts of the host's forms: Tahoma and Arial, found by name. Debian ships a Tahoma
// with Wine's fonts (fonts-wine, outside fontconfig's folders) and an Arial-metric font as
// Liberation Sans (fonts-liberation2); both are registered on first use.

#include <QFont>
#include <QString>

namespace host {

// Registers the design fonts with the application (once; needs a QGuiApplication). Folders
// searched for tahoma.ttf and tahomabd.ttf: $ORV_FONT_DIR, then /usr/share/wine/fonts.
void registerDesignFonts();

// The font a design names, e.g. designFont("Tahoma", 8) or designFont("Arial", 8, true): the
// installed font of that name, or its metric-compatible stand-in ("Arial" is "Liberation Sans").
QFont designFont(const QString& family, int pointSize, bool bold = false);

// The family actually used for a design family name (for the checks that captions fit).
QString designFamily(const QString& family);

}  // namespace host
