#!/bin/bash
# Removes Kelvor's Mods from PREFIX, the prefix given to the install step
# (cmake --install <build folder> --prefix PREFIX): the desktop entry and the icons, the program's
# link in PREFIX/bin, the install path PREFIX/lib/kelvors-mods with every build folder, temporary
# folder and link to a previous build that the install step and the application's updates put
# beside it; then every folder
# that this left empty, up to (not including) PREFIX. Anything else is left alone. Stops with a
# non-zero status at the first step that fails. The application's own folders (the settings in
# ~/.config/com.kelvorsmods.app, backups and companions in ~/.local/share/com.kelvorsmods.app, or the
# one folder ~/Library/Application Support/com.kelvorsmods.app of an earlier build) are not
# touched: see the README.
#
#   bash scripts/uninstall.sh ~/.local
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: bash scripts/uninstall.sh PREFIX" >&2
  exit 2
fi
prefix=$1
while [ "${#prefix}" -gt 1 ] && [ "${prefix%/}" != "$prefix" ]; do prefix=${prefix%/}; done
if [ ! -d "$prefix" ]; then
  echo "uninstall: $prefix is not a folder" >&2
  exit 1
fi
lib=$prefix/lib
parents=()

remove_file() {
  if [ -L "$1" ] || [ -e "$1" ]; then
    rm -f -- "$1"
    parents+=("$(dirname -- "$1")")
  fi
}

# A build may hold read-only folders: they are made writable before the removal.
remove_folder() {
  chmod -R u+rwx -- "$1"
  rm -rf -- "$1"
  parents+=("$(dirname -- "$1")")
}

# The menu entry and the icons go first: should a later step fail, what is left is a program that
# still starts, never a menu entry whose program is gone.
remove_file "$prefix/share/applications/com.kelvorsmods.app.desktop"
# The entry's name before it was named after the application id, from an earlier install step.
remove_file "$prefix/share/applications/kelvors-mods.desktop"
for size in 32x32 128x128 128x128@2; do
  remove_file "$prefix/share/icons/hicolor/$size/apps/kelvors-mods.png"
done
# The program's link, only when it is one (a program of that name put there otherwise stays).
if [ -L "$prefix/bin/kelvors-mods" ]; then
  remove_file "$prefix/bin/kelvors-mods"
fi

# The install path: the link, or a folder as an earlier install step made it (with the marker).
if [ -L "$lib/kelvors-mods" ]; then
  remove_file "$lib/kelvors-mods"
elif [ -f "$lib/kelvors-mods/kelvors-mods.install" ]; then
  remove_folder "$lib/kelvors-mods"
fi
# The link to the previous build of a build on trial, only when it is one.
if [ -L "$lib/kelvors-mods.previous" ]; then
  remove_file "$lib/kelvors-mods.previous"
fi
# Build folders (with the marker, or left empty by a removal that was killed) and the temporary
# folders of updates.
shopt -s nullglob dotglob
for build in "$lib"/kelvors-mods-*/; do
  build=${build%/}
  if [ -f "$build/kelvors-mods.install" ] || [ -z "$(ls -A -- "$build")" ]; then
    remove_folder "$build"
  fi
done
for temp in "$lib"/.kelvors-mods.update-??????/; do
  remove_folder "${temp%/}"
done

# The folders this emptied, from the deepest up.
for folder in "${parents[@]}"; do
  while [ "$folder" != "$prefix" ] && [ -d "$folder" ] && [ -z "$(ls -A -- "$folder")" ]; do
    rmdir -- "$folder"
    folder=$(dirname -- "$folder")
  done
done
