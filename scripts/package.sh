#!/usr/bin/env bash
# Makes the Linux install folder "QAV/" and its update archive "QAV_<version>_linux-x64.tar.gz",
# with the archive's signature when a signing key is given.
#
#   bash scripts/package.sh [--out DIR] [--key KEY.pem] [--version V] [--binary PROGRAM [--module LIB]]
#
#   --out DIR        where "QAV/", the archive and "<archive>.sig" go (default: build-package/dist)
#   --key KEY.pem    the Ed25519 private key (openssl genpkey -algorithm ed25519) whose public key
#                    the program is built with (QAV_UPDATE_PUBLIC_KEY); or $QAV_UPDATE_SIGNING_KEY.
#                    Without one no signature is made, and no build will install the archive.
#   --version V      the version written into the folder's marker (default: the project's)
#   --binary PROGRAM put PROGRAM in as bin/qav instead of building (with --module LIB as its
#                    desktop module); for tests that need install folders of their own.
#
# The program is built in build-package/ without the UI test mode and without the test suites;
# extra CMake settings (the update sources and public key) come from $QAV_PACKAGE_CMAKE_ARGS.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
# Paths given relative to where the script was started.
abs() { case "$1" in /*) printf '%s' "$1" ;; "") ;; *) printf '%s/%s' "$here" "$1" ;; esac; }

out="$root/build-package/dist"
key=$(abs "${QAV_UPDATE_SIGNING_KEY:-}")
version=""
binary=""
module=""
while (($#)); do
  case "$1" in
    --out) out=$(abs "$2"); shift 2 ;;
    --key) key=$(abs "$2"); shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --binary) binary=$(abs "$2"); shift 2 ;;
    --module) module=$(abs "$2"); shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--key KEY.pem] [--version V] [--binary PROGRAM [--module LIB]]" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ]; then
  version=$(sed -n 's/^project(qav VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
fi
case "$version" in
  ""|.*|*..*|*[!0-9.]*) echo "unusable version: '$version'" >&2; exit 2 ;;
esac
# The application identifier, which the window carries as its class: the launcher's
# StartupWMClass, so that docks match the running window to it.
identifier=$(sed -n 's/^inline constexpr std::string_view kIdentifier = "\([^"]*\)";$/\1/p' src/app/version.hpp)
[ -n "$identifier" ] || { echo "no application identifier in src/app/version.hpp" >&2; exit 2; }

if [ -z "$binary" ]; then
  read -r -a extra <<<"${QAV_PACKAGE_CMAKE_ARGS:-}"
  cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DQAV_UI_TEST_BRIDGE=OFF -DQAV_BUILD_TESTS=OFF "${extra[@]}" >/dev/null
  cmake --build build-package --target qav
  binary="$root/build-package/qav"
  [ -f build-package/libqav-desktop.so ] && module="$root/build-package/libqav-desktop.so"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
# What goes in below is all an install folder may hold: the marker lists it ("entries"), and an
# update replaces (or removes as a backup) no folder that holds anything its own marker does not
# list.
folder="$out/QAV"
rm -rf "$folder"
mkdir -p "$folder/bin" "$folder/share/applications" "$folder/share/icons/hicolor/scalable/apps"
install -m 0755 "$binary" "$folder/bin/qav"
# The program opens its desktop module from its own folder.
[ -n "$module" ] && install -m 0644 "$module" "$folder/bin/libqav-desktop.so"
cat >"$folder/share/applications/qav.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=QAV
Comment=Desktop agent hub
Exec=qav
Icon=qav
Terminal=false
StartupWMClass=$identifier
Categories=Utility;
EOF
# The window's icon: a blue disc with a lighter ring.
cat >"$folder/share/icons/hicolor/scalable/apps/qav.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="14.7" fill="#2b6ce0"/><circle cx="16" cy="16" r="11.7" fill="none" stroke="#dde8ff" stroke-width="2.1"/></svg>
EOF

# The marker, last, with the list of everything in the folder (itself included).
entries='"qav-bundle.json"'
while IFS= read -r entry; do
  case "$entry" in *[!A-Za-z0-9._/-]*) echo "unusable entry name: '$entry'" >&2; exit 1 ;; esac
  entries="$entries, \"$entry\""
done < <(cd "$folder" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
printf '{"name": "QAV", "version": "%s", "platform": "linux-x64", "entries": [%s]}\n' "$version" "$entries" \
  >"$folder/qav-bundle.json"

archive="$out/QAV_${version}_linux-x64.tar.gz"
tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -czf "$archive.tmp" QAV
mv "$archive.tmp" "$archive"
rm -f "$archive.sig"
if [ -n "$key" ]; then
  digest=$(sha256sum "$archive" | cut -d' ' -f1)
  printf 'QAV-UPDATE 1 linux-x64 %s %s' "$version" "$digest" >"$out/.signed-line"
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/.signed-line" -out "$archive.sig"
  rm -f "$out/.signed-line"
fi
echo "$archive"
