#!/usr/bin/env bash
# Installs the Debian packages that are missing. Idempotent: the package lists are refreshed only
# when something is missing, and once a list was found complete a stamp in build/ remembers it,
# so the next call checks nothing until the list or the installed packages change.
#
#   bash scripts/install-deps.sh          building and running the program (scripts/run.sh)
#   bash scripts/install-deps.sh --test   that and what the tests and benchmarks need (scripts/test.sh)
#   bash scripts/install-deps.sh --fuzz   what scripts/fuzz.sh needs
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: one package or group per line.
run_packages=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libicu-dev liblua5.4-dev
  libzstd-dev libsimdjson-dev libxxhash-dev libbz2-dev python3-jieba
  # The embedded web front end: its Brotli streams are decoded with libbrotli.
  libbrotli-dev
  # HTTP/2 without TLS in the server.
  libnghttp2-dev
  # The tools' own Python environment.
  python3 python3-venv
  libzip-dev liblzma-dev zlib1g-dev libexpat1-dev libgumbo-dev libglib2.0-dev
  libx11-dev libxtst-dev libxrandr-dev libpng-dev
  # The desktop shell: window and web view, tray indicator, notifications, global hotkey.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  # The interface's texts are Chinese: without a CJK font every label shows as boxes.
  fonts-noto-cjk
  # Opening files and links from the window (xdg-open), revealing them in the file manager (gdbus).
  xdg-utils libglib2.0-bin
  # Remote access: QR codes of the pairing payload.
  libqrencode-dev
  # Installing updates: the archive is unpacked with libarchive.
  libarchive-dev
)

# Only the tests and benchmarks: one package or group per line.
test_packages=(
  curl jq tmux
  libgtest-dev libgmock-dev libbenchmark-dev
  # An HTTP/2 client and h2load for the server's tests and benchmark.
  nghttp2-client python3-httpx python3-h2
  # The desktop suites drive a real X server and session bus with X and D-Bus tools and Debian's
  # python3 bindings.
  xvfb xdotool x11-utils dbus python3-xlib python3-dbus python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1
  # A notification daemon, for the suite that watches notifications reach the session bus.
  dunst
  # Remote access: reading the QR codes back, and a local STUN server.
  librsvg2-bin zbar-tools coturn
  # The embedded front end's tests compare its blobs with the brotli tool's own decoding.
  brotli
  # The front end's browser suites drive Debian's Chromium (no browser download).
  chromium
  # Crash tests end a process at a chosen system call.
  strace
)

case "${1:-}" in
  "") mode=run; packages=("${run_packages[@]}") ;;
  --test) mode=test; packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  # Only the fuzz script needs clang with libFuzzer, and llvm's symbolizer for its reports (the
  # leak suppressions match function names); the build itself does not.
  --fuzz)
    mode=fuzz
    packages=(clang-16 libclang-rt-16-dev llvm-16 libsimdjson-dev libfmt-dev libicu-dev libcurl4-openssl-dev
      libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev pkg-config)
    ;;
  *) echo "usage: $0 [--test | --fuzz]" >&2; exit 2 ;;
esac

# The stamp holds the list it was written for and is older than any change of the installed set.
status_file=${QAV_DPKG_STATUS:-/var/lib/dpkg/status}
stamp=build/.deps-$mode
want="${packages[*]}"
if [ -f "$stamp" ] && ! [ "$status_file" -nt "$stamp" ] && command -v node >/dev/null && command -v npm >/dev/null; then
  IFS= read -r have <"$stamp" || true
  [ "$have" = "$want" ] && exit 0
fi

# One query for the whole list: the packages installed, as "ii <name>".
declare -A installed=()
while read -r abbrev name; do
  [ "$abbrev" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js may come from another packaging of the same version; only its absence matters.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p build
printf '%s\n' "$want" >"$stamp"
