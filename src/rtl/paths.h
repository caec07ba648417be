#pragma once
// The root folder that stands in for the drive-letter tree of the original host ("C:\Orvalo"):
// $ORVALO_ROOT when set, else $XDG_DATA_HOME/orvalo, else ~/.local/share/orvalo.

#include <QString>

namespace rtl {

QString orvaloRoot();
// Joins a relative path under the root ("Version/Textos.ini").
QString orvaloPath(const QString& relative);
// True when `s` is one plain path component: not empty, not "." or "..", no '/', no '\\', no NUL.
bool isPlainPathComponent(const QString& s);

}  // namespace rtl
