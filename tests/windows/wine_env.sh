# Sourced by the Windows checks: finds wine64 and its wineserver ($wine, $wineserver; WINE names
# another wine64) and sets what every check runs Wine with: no debug output, a 64-bit prefix, no
# menu entries on this machine's own desktop, no .NET or HTML engine downloads. Each check then
# makes its own fresh prefix (WINEPREFIX) and ends its wineserver when it ends.
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || true)
[ -n "$wine" ] && [ -x "$wine" ] || { echo "wine64 not found" >&2; exit 1; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
