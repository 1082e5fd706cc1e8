#!/usr/bin/env bash
# Adds the program to the current user's application menu: the desktop entry (pointing at the
# built executable, or at the path given) and the icon, under ~/.local/share.
#
#   bash scripts/install-desktop.sh [path/to/avto]
set -euo pipefail
cd "$(dirname "$0")/.."
EXE=$(realpath "${1:-build/avto}")
[ -x "$EXE" ] || { echo "no executable at $EXE: build it first (scripts/build.sh)" >&2; exit 1; }
DATA=${XDG_DATA_HOME:-$HOME/.local/share}
mkdir -p "$DATA/applications" "$DATA/icons/hicolor/scalable/apps"
install -m 0644 resources/desktop/avto.svg "$DATA/icons/hicolor/scalable/apps/avto.svg"
# Exec takes the path quoted, so a folder with blanks works too.
sed "s|^Exec=.*|Exec=\"$EXE\"|" resources/desktop/avto.desktop > "$DATA/applications/avto.desktop"
chmod 0644 "$DATA/applications/avto.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database "$DATA/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$DATA/icons/hicolor" || true
echo "Installed: $DATA/applications/avto.desktop (runs $EXE)"
