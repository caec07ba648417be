#pragma once
// The root folder under which the programs keep their files (settings, texts, saved answers):
// $ORVALO_ROOT when set, else $XDG_DATA_HOME/orvalo, else ~/.local/share/orvalo.

#include <QString>

namespace rtl {

QString orvaloRoot();
// Joins a relative path under the root ("Version/Textos.ini").
QString orvaloPath(const QString& relative);
// True when `s` is one plain path component: not empty, not "." or "..", no '/', no '\\', no NUL.
bool isPlainPathComponent(const QString& s);

// Makes sure XDG_RUNTIME_DIR names a folder of this user with mode 0700 before Qt starts (Qt warns
// and guesses one otherwise): when it is unset or unusable, /tmp/orv-runtime-<uid> is created
// (or reused when it is this user's, not a link, mode 0700) and set. Call at the top of main().
void ensureRuntimeDir();

}  // namespace rtl
